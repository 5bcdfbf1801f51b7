#pragma once
// Claude Code's settings with mirl's hooks, permission rules and MCP server merged in, and
// without exactly them again; every other setting stays as it was. Pure functions on JSON
// objects and file bytes: hook_install reads and writes the files.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/shared_file.hpp"

namespace integrations {

using Json = nlohmann::ordered_json;

// The longest a waiter hook may run, in seconds: the hook's time-out in the settings. The
// waiter ends itself a little before, so an idle session can be woken for about a day after
// its last turn.
inline constexpr int kWaiterTimeoutSeconds = 86400;

// The hooks of one event's matcher groups that `ours` picks, in order (Claude Code and Gemini
// CLI group their hooks alike).
std::vector<Json> matched_hooks(const Json& groups, bool (*ours)(const Json& hook));
// Takes the hooks `ours` picks out of the settings' hooks object; a group, an event or the
// hooks object that held only them goes with them, while one the user left empty stays.
void remove_matched_hooks(Json& settings, bool (*ours)(const Json& hook));

// The permission rules install adds, as the model types the commands.
std::vector<std::string> mirl_permission_rules();
// The rule that lets the model read the whole copies of long messages in the home's perches
// (`<home>/mirlery/ID/read/NAME`) without asking: `Read(//<absolute home>/mirlery/*/read/**)`,
// where "//" starts an absolute path in Claude Code's rules; `home_relative` writes
// `Read(~/...)` instead for a home under `home_dir`. nullopt when the path cannot be written
// as a rule (a glob or parenthesis character in it, or not under `home_dir` when asked).
std::optional<std::string> read_copies_rule(const std::filesystem::path& home, const std::filesystem::path& home_dir,
                                            bool home_relative);

// The command line of one hook: the mirl at `mirl_path` (shell-quoted when it needs it),
// "hook" and the event word.
std::string hook_command(const std::string& mirl_path, std::string_view event);

// True for a hook command line that runs some mirl's `hook` command (of any path).
bool is_mirl_hook_command(std::string_view command);

// The settings object with mirl's hooks (commands naming `mirl_path`) and permission rules
// and permission `rules` merged in: hook entries of another mirl path are replaced, rules
// already there are kept once. `enable_project_mcp` also lists the project's MCP server
// "mirl" as enabled. Idempotent. `settings` must be an object.
Json with_mirl_settings(Json settings, const std::string& mirl_path, bool enable_project_mcp,
                        const std::vector<std::string>& rules = mirl_permission_rules());
// What an install added beyond what was there before it: uninstall takes out only that, so a
// rule, an enabled server or a file the user had of their own stays.
struct InstallRecord {
    std::vector<std::string> rules;
    bool enabled_server = false;
    std::vector<std::string> created;  // names of the files install created, in its folder
};
// The record of an install of `rules` that turned `before` into `after`, given the record of
// earlier installs (nullopt: none). `created` is left to the caller.
InstallRecord record_install(const Json& before, const Json& after, const std::optional<InstallRecord>& earlier,
                             const std::vector<std::string>& rules = mirl_permission_rules());
// The settings object without what with_mirl_settings adds: mirl hook entries (of any path),
// and the rules and enabled project server that `record` names (without a record, `rules`
// and the server); a list or object left empty by that goes too.
Json without_mirl_settings(Json settings, const std::optional<InstallRecord>& record = std::nullopt,
                           const std::vector<std::string>& rules = mirl_permission_rules());

// The object of an MCP configuration (~/.claude.json, .mcp.json) with `mcpServers.mirl`
// naming `mirl_path`, or without it (only when it runs some mirl's `mcp`).
Json with_mirl_mcp_server(Json config, const std::string& mirl_path);
Json without_mirl_mcp_server(Json config);

// A settings file's object as read (empty when there is no file or only white space), and
// whether its text held lone surrogates that must be put back on writing.
struct Settings {
    Json value = Json::object();
    bool surrogates = false;
};
// Whether a settings file may hold comments (`//`, `/* */`), as the Gemini CLI reads them.
enum class JsonComments { Refused, Allowed };
// The object of a client's JSON settings file as read (nullopt: no file). Refused, naming
// `path`: not valid JSON (trailing commas included, as the clients refuse them), nested too
// deep, not an object, or lone surrogates beside the characters that stand in for them.
std::expected<Settings, std::string> parse_settings(const std::filesystem::path& path, const common::FileBytes& bytes,
                                                    JsonComments comments = JsonComments::Refused);
// The bytes to write for `after`: the file as it was when nothing changed (no file made where
// there was none), else the file's text with only what changed spliced in (common/json_splice:
// its comments, indentation and final newline kept, lone surrogates written back), or the
// object in full for a file that held nothing.
common::FileBytes settings_bytes(const common::FileBytes& before, const Settings& read, const Json& after);
// The settings text as written: two-space indents and a final line feed.
std::string dump(const Json& json);

// The record of earlier installs, from the record file's text (nullopt: no file). Without
// one, hooks already in `settings` come from a mirl that kept no record, and so did `rules`;
// with neither, nothing is ours yet.
std::optional<InstallRecord> parse_record(const std::optional<std::string>& text, const Json& settings,
                                          const std::vector<std::string>& rules);
// The record file's text.
std::string record_text(const InstallRecord& record);

}  // namespace integrations
