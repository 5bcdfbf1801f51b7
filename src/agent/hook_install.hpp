#pragma once
// `mirl hook install` and `uninstall`: merging mirl's Claude Code hooks, permission rules and
// MCP server into the user's (or the project's) Claude Code settings, and taking out exactly
// that again. Every other setting stays as it was.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent {

using Json = nlohmann::ordered_json;

// The longest a waiter hook may run, in seconds: the hook's time-out in the settings. The
// waiter ends itself a little before, so an idle session can be woken for about a day after
// its last turn.
inline constexpr int kWaiterTimeoutSeconds = 86400;

// The permission rules install adds, as the model types the commands.
std::vector<std::string> mirl_permission_rules();

// The command line of one hook: the mirl at `mirl_path` (shell-quoted when it needs it),
// "hook" and the event word.
std::string hook_command(const std::string& mirl_path, std::string_view event);

// True for a hook command line that runs some mirl's `hook` command (of any path).
bool is_mirl_hook_command(std::string_view command);

// The settings object with mirl's hooks (commands naming `mirl_path`) and permission rules
// merged in: hook entries of another mirl path are replaced, rules already there are kept
// once. `enable_project_mcp` also lists the project's MCP server "mirl" as enabled.
// Idempotent. `settings` must be an object.
Json with_mirl_settings(Json settings, const std::string& mirl_path, bool enable_project_mcp);
// What an install added to a settings file beyond what was there before it: uninstall takes
// out only that, so a rule or an enabled server the user had of their own stays.
struct InstallRecord {
    std::vector<std::string> rules;
    bool enabled_server = false;
};
// The record of an install that turned `before` into `after`, given the record of earlier
// installs (nullopt: none).
InstallRecord record_install(const Json& before, const Json& after, const std::optional<InstallRecord>& earlier);
// The settings object without what with_mirl_settings adds: mirl hook entries (of any path),
// and the rules and enabled project server that `record` names (every one without a record);
// a list or object left empty by that goes too.
Json without_mirl_settings(Json settings, const std::optional<InstallRecord>& record = std::nullopt);

// The object of an MCP configuration (~/.claude.json, .mcp.json) with `mcpServers.mirl`
// naming `mirl_path`, or without it (only when it runs some mirl's `mcp`).
Json with_mirl_mcp_server(Json config, const std::string& mirl_path);
Json without_mirl_mcp_server(Json config);

// A settings file as read: its object (empty when there is no file) and its mode; `after` is
// what is to be written.
struct SettingsFile {
    std::filesystem::path path;
    bool exists = false;
    unsigned mode = 0600;
    Json before;
    Json after;
};
// Reads a settings file; a link, a file that is not regular, not valid JSON or not a JSON
// object is refused. A missing or blank file reads as an empty object.
std::expected<SettingsFile, std::string> read_settings(const std::filesystem::path& path);
// Writes `after` by a rename of a complete temporary file, keeping the file's mode (0600 for a
// new one, in a 0700 directory).
std::expected<void, std::string> write_settings(const SettingsFile& file);

struct HookInstallOptions {
    bool uninstall = false;
    bool project = false;  // the project's files in the working directory, not the user's
    bool dry_run = false;  // print what would be written instead
    std::string mirl_path;  // this mirl, by its absolute path
};

// Installs or uninstalls in the settings file and the MCP configuration file. Each file is
// read first; a file that is a link, not valid JSON or not a JSON object is refused before
// anything is written. Files are replaced by a rename of a complete temporary file and keep
// their mode (new ones are 0600, in a 0700 directory). Returns the lines to print: per file
// whether it changed, or with dry_run the would-be content of each file.
std::expected<std::string, std::string> install_hooks(const HookInstallOptions& options);

}  // namespace agent
