#pragma once
// `mirl hook install` and `uninstall`: merging mirl's Claude Code hooks, permission rules and
// MCP server into the user's (or the project's) Claude Code settings, and taking out exactly
// that again. Every other setting stays as it was.

#include <expected>
#include <string>

#include "integrations/claude_settings.hpp"

namespace integrations {

struct HookInstallOptions {
    bool uninstall = false;
    // The project's files in the working directory, not the user's. They are often shared in
    // a repository, so they name the command `mirl` (found on PATH), not this mirl's path.
    bool project = false;
    bool dry_run = false;  // print what would be written instead
    std::string mirl_path;  // this mirl, by its absolute path
};

// Installs or uninstalls in the settings file, the MCP configuration file and the record
// beside the settings, as one edit of files other programs write too (common/shared_file):
// a file that is a link, not valid JSON (or nested too deep) or not a JSON object is refused
// before anything is written; every file is staged before any is replaced, each checked
// unchanged since it was read (merged again when not), and each keeps its owner, group and
// mode (new ones are 0600, in a 0700 directory). The Claude Code CLI's lock on ~/.claude.json
// is taken while it is edited. Each file is edited in place (settings_bytes), keeping its
// layout and final newline. Uninstall removes a file install created that it leaves empty,
// and the settings folder when install made it and it is empty. Returns the lines to print:
// per file whether it changed, or with dry_run the would-be content of each file.
std::expected<std::string, std::string> install_hooks(const HookInstallOptions& options);

}  // namespace integrations
