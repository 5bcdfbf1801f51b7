#pragma once
// `mirl hook install codex` and `uninstall codex`: mirl's hooks, their trust entries and the MCP
// server "mirl" in Codex's config.toml ($CODEX_HOME/config.toml, by default ~/.codex).
//
// The file is edited as text, never re-serialised: everything install adds is one block
// between two marker comments at the end of the file (or where an earlier install put it), so
// the user's settings, comments, own hooks and trust entries stay byte for byte. The block owns
// only mirl's tables: its hook groups, their trust entries (mirl's hashes) and its MCP server.
// Codex writes to the file too (a project's trust, a hook the person trusts), and its editor
// gathers every trust entry, the user's included, next to mirl's inside the block: any table
// there that is not mirl's is kept, moved after the block on install and left in the block's
// place on uninstall.

#include <expected>
#include <string>
#include <string_view>

namespace integrations {

inline constexpr std::string_view kCodexBlockBegin =
    "# >>> mirl: added by `mirl hook install codex`; `mirl hook uninstall codex` takes it out";
inline constexpr std::string_view kCodexBlockEnd = "# <<< mirl";

// The trust hash Codex computes for one command hook of a group: "sha256:" and the hex of the
// SHA-256 of the compact, key-sorted JSON of the event's snake-case name and the handler.
std::string codex_hook_trust_hash(std::string_view snake_event, std::string_view command, int timeout_seconds);

// The command line of a Codex hook: the mirl at `mirl_path` (shell-quoted when it needs it),
// "hook --client codex" and the event word.
std::string codex_hook_command(const std::string& mirl_path, std::string_view event);

// `text` (the file's bytes, "" for none) with mirl's block in place for `mirl_path`, its trust
// entries keyed by `config_path` (the file's absolute path, as Codex names it). Returns `text`
// itself when the block is there already as it would be written. Fails, naming why, for text
// that is not valid TOML, that already has an MCP server "mirl" of its own, or that would not
// be valid TOML with the block.
std::expected<std::string, std::string> codex_config_with_mirl(std::string_view text, const std::string& mirl_path,
                                                               const std::string& config_path);

// `text` without mirl's block (tables Codex wrote inside it stay). `text` itself when there
// is no block. Fails for text that is not valid TOML or whose block has no end.
std::expected<std::string, std::string> codex_config_without_mirl(std::string_view text);

struct CodexInstallOptions {
    bool uninstall = false;
    bool dry_run = false;   // print what would be written instead
    std::string mirl_path;  // this mirl, by its absolute path
};

// Installs or uninstalls in $CODEX_HOME/config.toml (default ~/.codex/config.toml), and the
// rules file $CODEX_HOME/rules/mirl.rules, mirl's own, that lets the model run mirl's commands
// (send, ring, inbox, list, whoami, log) outside the sandbox without asking. The files are
// opened where the folder's links lead, and the trust keys name config.toml as Codex does:
// $CODEX_HOME with its links resolved, ~/.codex as it stands. A file that is a link,
// not a regular file or not valid TOML, or a rules file that is not mirl's, is refused and
// nothing is written; the file is replaced by a rename of a complete temporary file, after
// checking that nobody changed it meanwhile, and keeps its owner and mode (a new one is 0600).
// The rules file notes what install made (install_made): uninstall removes a config.toml it
// made that holds nothing else, and the folders it made once empty. Returns the lines to print.
std::expected<std::string, std::string> install_codex(const CodexInstallOptions& options);

}  // namespace integrations
