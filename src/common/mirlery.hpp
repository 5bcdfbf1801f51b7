#pragma once
// Where the home, the mirlery and each perch live. Nothing is cached: every call reads
// the environment and the file system afresh, and creates the home, mirlery and status
// directories on demand.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "platform/handle.hpp"

namespace common {

using Path = std::filesystem::path;

// The path named by UTF-8 text. A path made from a plain string takes it in the system's narrow
// encoding, which on Windows is not UTF-8: a home under C:\Users\Zoë would become another.
inline Path utf8_path(std::string_view text) {
    return Path(std::u8string(text.begin(), text.end()));
}
// The UTF-8 text of a path, with forward slashes on every system (what a POSIX shell reads).
inline std::string generic_utf8(const Path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// The directories a complete home holds, parents before children, as the doctor checks them.
inline constexpr std::array<std::string_view, 5> layout_subdirs = {
    "mirlery", "psyches/tracked", "pulses", "status", "logs_latest"};

// The error of every home operation when no variable names a place for the home. Windows has
// only VESK_HOME, LOCALAPPDATA and USERPROFILE to look at.
inline constexpr std::string_view kNoHome = platform::kWindows
                                                ? "LOCALAPPDATA or USERPROFILE must be set on Windows"
                                                : "no home for vesk: set VESK_HOME (or HOME)";

// The home's path as vesk_home chooses it, creating nothing.
std::expected<Path, std::string> find_home();
// The home: $VESK_HOME, else $LOCALAPPDATA/vesk, else $USERPROFILE/AppData/Local/vesk, else
// $XDG_DATA_HOME/vesk (an absolute one), else $HOME/.local/share/vesk.
std::expected<Path, std::string> vesk_home();
// home/mirlery, created when missing.
std::expected<Path, std::string> mirlery_dir();
// home/mirlery, created when missing, with descriptors of it and of the home opened without
// following a link, for the *at() calls of those who make perches (and their status files).
struct OpenMirlery {
    Path path;
    platform::Handle home;
    platform::Handle dir;
};
std::expected<OpenMirlery, std::string> open_mirlery();
// home/status, created when missing.
std::expected<Path, std::string> status_dir();

// True when the text names one direct child of the mirlery: not empty, not "." or "..",
// no '/', '\\' or NUL, and no drive or root designator such as "C:".
bool is_perch_id(std::string_view id);

// The name of the wrapper's pid file in the status directory, `.psyche-wrapper-<id>.pid`.
std::string wrapper_pid_file_name(std::string_view id);
// True for a name wrapper_pid_file_name makes of some id.
bool is_wrapper_pid_file_name(std::string_view name);

// The longest id an agent may take: its wrapper's pid file `.psyche-wrapper-<id>.pid` and that
// file's temporary `.tmp` must still fit in a 255-byte file name.
inline constexpr std::size_t kLongestAgentId = 255 - 16 - 4 - 4;
// True for an id an agent may run under or sign with: a perch id of valid UTF-8 that every
// listing can show as it is (no control character, no white space at either end) and that
// leaves room for every file name the agent needs.
bool is_agent_id(std::string_view id);

// mirlery/id, or nullopt when the id is refused; for callers that hold the mirlery already.
std::optional<Path> perch_in(const Path& mirlery, std::string_view id);
// mirlery/id, or nullopt when the id is refused. Fails only when mirlery_dir fails.
std::expected<std::optional<Path>, std::string> perch_dir(std::string_view id);
// mirlery/id/ready, or nullopt when the id is refused.
std::expected<std::optional<Path>, std::string> ready_file(std::string_view id);
// mirlery/.session-cache.
std::expected<Path, std::string> session_cache_file();

// One directory of the mirlery as a listing finds it.
struct PerchEntry {
    Path path;             // mirlery/raw_name
    std::string raw_name;  // the name as stored: the spool and every file are reached by it
    std::string shown_id;  // raw_name with ill-formed UTF-8 replaced, for outcomes and findings
};

// The mirlery's entries that are directories, links to directories included, sorted by
// name. nullopt when the mirlery cannot be listed. Files such as .registry and
// .session-cache are left out.
std::optional<std::vector<PerchEntry>> perch_entries(const Path& mirlery);

// True when perch/ready exists (links followed).
bool has_ready_marker(const Path& perch);

// The two rules on a perch with `ready` differ on one whose pid is not a number: a message
// may still reach such an agent, so it is online, yet nothing shows that its process runs,
// so the doctor calls its marker stale.
//
// The online rule: `ready` exists, and then no numeric pid, or the pid alive, or the parent
// pid alive.
bool perch_path_online(const Path& perch);
// The stale rule: `ready` exists, and neither the pid nor the parent pid is a live process.
bool perch_path_stale(const Path& perch);
// The online rule for an id; a refused id is offline.
std::expected<bool, std::string> perch_online(std::string_view id);

}  // namespace common
