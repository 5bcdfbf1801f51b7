#pragma once
// `mirl hook install gemini` and `uninstall gemini`: merging mirl's hooks and MCP server into
// the user's Gemini CLI settings (~/.gemini/settings.json) and writing the shell policy that
// lets the model run mirl's messaging commands without asking (~/.gemini/policies/mirl.toml);
// uninstall takes out exactly that again. Every other setting stays as it was. With --wake
// install also makes the edits of gemini_wake.hpp, in the same edit of the files.

#include <expected>
#include <string>
#include <string_view>

#include "integrations/hook_install.hpp"

namespace integrations {

using Json = integrations::Json;

// The command line of one Gemini hook: the mirl at `mirl_path` (shell-quoted when it needs
// it), "hook --client gemini" and the event word.
std::string gemini_hook_command(const std::string& mirl_path, std::string_view event);

// True for a hook command line that runs some mirl's (of any path) Gemini hook.
bool is_gemini_hook_command(std::string_view command);

// The settings object with mirl's hooks (SessionStart, BeforeAgent, AfterAgent, naming
// `mirl_path`) and the trusted MCP server "mirl" merged in: mirl hooks of another path are
// replaced, everything else stays where it was. Idempotent. `settings` must be an object.
Json with_gemini_settings(Json settings, const std::string& mirl_path);
// The settings object without mirl's Gemini hooks (of any path) and without the MCP server
// "mirl" when it runs some mirl's `mcp`; a list or object left empty by that goes too.
Json without_gemini_settings(Json settings);

// The text of the policy file: shell commands starting `mirl send`, `ring`, `inbox`, `list`,
// `whoami` or `log` are allowed without asking. Its first line marks the file as mirl's.
std::string gemini_policy();

struct GeminiInstallOptions {
    bool uninstall = false;
    bool dry_run = false;   // print what would be written instead
    std::string mirl_path;  // this mirl, by its absolute path
    // Also what the idle wake needs (gemini_wake.hpp); install without it, and uninstall,
    // take out a wake installed before.
    bool wake = false;
};

// Installs or uninstalls in $HOME/.gemini. Both files are checked before either is written:
// a settings file that is a link, not valid JSON (comments allowed, as the CLI reads them;
// trailing commas not) or not an object, or a policy file that is a link, not a regular file
// or not mirl's, is refused with nothing written. The settings are edited in place
// (settings_bytes), so their comments and layout stay. Uninstall removes the policy file only
// while it holds what install wrote; the policy file notes what install made
// (install_made), and uninstall removes a settings file it made that holds nothing else and
// the folders it made once empty. Returns the lines to print.
std::expected<std::string, std::string> install_gemini(const GeminiInstallOptions& options);

}  // namespace integrations
