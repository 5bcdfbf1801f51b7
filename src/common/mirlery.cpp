/*
 * Finds the per-user home directory, creates it and its subdirectories on demand, and tells
 * whether a perch, a directory named by an id under mirlery, is online or stale. find_home only
 * works out a path; vesk_home and the functions built on it create what is absent, so even the
 * query perch_online can create directories. An id must pass is_perch_id before it becomes part of
 * a path. A refused id comes back as an empty optional, kept apart from the error string of a
 * directory that could not be had.
 */
#include "common/mirlery.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "common/info.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "common/text.hpp"

namespace fs = std::filesystem;

namespace common {
namespace {

constexpr std::string_view kWrapperPidPrefix = ".psyche-wrapper-";
constexpr std::string_view kWrapperPidSuffix = ".pid";

// A variable that is unset or not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
    return platform::variable(name);
}

// Creates the directory and its parents, owner-only, unless something already stands there;
// losing a race against another creator is success.
std::expected<Path, std::string> ensure_dir(Path path, const char* failure) {
    if (platform::entry_exists(path)) return path;
    const auto made = platform::create_private_dirs(path);
    if (!made && !platform::entry_exists(path)) return std::unexpected(platform::errno_text(failure, made.error().error));
    return path;
}

std::expected<Path, std::string> home_child(const char* name, const char* failure) {
    auto home = vesk_home();
    if (!home) return std::unexpected(home.error());
    return ensure_dir(*home / name, failure);
}

}  // namespace

std::expected<Path, std::string> find_home() {
    // The first variable that qualifies wins. VESK_HOME is taken as the home itself, while the
    // others only name a place to put it in; an empty VESK_HOME falls through as if unset.
    if (auto home = env_text("VESK_HOME"); home && !home->empty()) return utf8_path(*home);
    if (auto local = env_text("LOCALAPPDATA"); local && !local->empty()) return utf8_path(*local) / "vesk";
    if (auto profile = env_text("USERPROFILE")) return utf8_path(*profile) / "AppData" / "Local" / "vesk";
    // On Windows those two are the whole rule.
    if (platform::kWindows) return std::unexpected(std::string(kNoHome));
    // Elsewhere the platform's own place for per-user data; a relative XDG_DATA_HOME is to be
    // ignored, as the base-directory convention says.
    if (auto data = env_text("XDG_DATA_HOME"); data && Path(*data).is_absolute()) return Path(*data) / "vesk";
    if (auto user = env_text("HOME"); user && !user->empty()) return Path(*user) / ".local" / "share" / "vesk";
    return std::unexpected(std::string(kNoHome));
}

std::expected<Path, std::string> vesk_home() {
    auto home = find_home();
    if (!home) return home;
    // Repeats find_home's test of VESK_HOME, only to choose the wording of the error.
    const bool named = env_text("VESK_HOME").value_or("") != "";
    return ensure_dir(*home, named ? "Failed to create VESK_HOME directory"
                                   : "Failed to create vesk home directory");
}

std::expected<Path, std::string> mirlery_dir() {
    return home_child("mirlery", "Failed to create mirlery directory");
}

std::expected<OpenMirlery, std::string> open_mirlery() {
    auto home = vesk_home();
    if (!home) return std::unexpected(home.error());
    auto home_dir = platform::open_directory(*home);
    if (!home_dir) return std::unexpected(home_dir.error());
    // Opened relative to the home's handle, not by the full path, so the two handles returned
    // belong together.
    auto dir = platform::open_private_directory(*home_dir, "mirlery");
    if (!dir) return std::unexpected(dir.error());
    return OpenMirlery{*home / "mirlery", std::move(*home_dir), std::move(*dir)};
}

std::expected<Path, std::string> status_dir() {
    return home_child("status", "Failed to create status directory");
}

std::string wrapper_pid_file_name(std::string_view id) {
    return std::string(kWrapperPidPrefix) + std::string(id) + std::string(kWrapperPidSuffix);
}

bool is_wrapper_pid_file_name(std::string_view name) {
    // The prefix ends in a character the suffix lacks, so the two cannot overlap in a short name.
    return name.starts_with(kWrapperPidPrefix) && name.ends_with(kWrapperPidSuffix);
}

bool is_perch_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // end before it.
    if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    // "C:" and "C:x" name a drive, not a child, where drive letters exist; refusing them
    // everywhere keeps the set of valid ids the same on every platform.
    const bool drive = id.size() >= 2 && id[1] == ':' &&
                       ((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z'));
    return !drive;
}

bool is_agent_id(std::string_view id) {
    // Stricter than is_perch_id, which alone guards perch_in: an id refused here can still map to
    // a path.
    if (id.size() > kLongestAgentId || !is_perch_id(id) || !is_valid_utf8(id)) return false;
    if (trim_white_space(id).size() != id.size()) return false;
    // No terminal control (C0, C1 or bidirectional) that would steer or reorder a listing.
    return printable(id) == id;
}

std::optional<Path> perch_in(const Path& mirlery, std::string_view id) {
    if (!is_perch_id(id)) return std::nullopt;
    return mirlery / utf8_path(id);
}

std::expected<std::optional<Path>, std::string> perch_dir(std::string_view id) {
    auto mirlery = mirlery_dir();
    if (!mirlery) return std::unexpected(mirlery.error());
    return perch_in(*mirlery, id);
}

std::expected<std::optional<Path>, std::string> ready_file(std::string_view id) {
    auto perch = perch_dir(id);
    // Passes on both outcomes unchanged: the error of a failed directory and the empty optional of
    // a refused id.
    if (!perch || !*perch) return perch;
    return std::optional<Path>(**perch / "ready");
}

std::expected<Path, std::string> session_cache_file() {
    auto mirlery = mirlery_dir();
    if (!mirlery) return std::unexpected(mirlery.error());
    return *mirlery / ".session-cache";
}

std::optional<std::vector<PerchEntry>> perch_entries(const Path& mirlery) {
    auto names = platform::list_names(mirlery, [](std::string_view) { return true; });
    // A failed listing gives nullopt, so callers can tell it from a directory without perches,
    // which gives an empty vector.
    if (!names) return std::nullopt;
    std::vector<PerchEntry> perches;
    for (std::string& name : *names) {
        Path path = mirlery / utf8_path(name);
        std::error_code ec;
        // With the error code overload, an entry that vanished or cannot be examined is skipped
        // instead of throwing.
        if (!fs::is_directory(path, ec)) continue;  // follows links
        // Made before the next line moves name away.
        std::string shown = lossy_utf8(name);
        perches.push_back({std::move(path), std::move(name), std::move(shown)});
    }
    return perches;
}

bool has_ready_marker(const Path& perch) {
    return platform::entry_exists(perch / "ready");
}

bool perch_path_online(const Path& perch) {
    if (!has_ready_marker(perch)) return false;
    auto pid = info_pid(perch);
    // With the marker present, a missing pid counts as online; a dead pid leaves the decision to
    // the parent's.
    if (!pid || platform::pid_alive(*pid)) return true;
    auto parent = info_parent_pid(perch);
    return parent && platform::pid_alive(*parent);
}

// Not the negation of perch_path_online: a perch with the marker but neither pid recorded is both
// online and stale, and one without the marker is neither.
bool perch_path_stale(const Path& perch) {
    if (!has_ready_marker(perch)) return false;
    const auto alive = [](std::optional<platform::Pid> pid) { return pid && platform::pid_alive(*pid); };
    return !alive(info_pid(perch)) && !alive(info_parent_pid(perch));
}

std::expected<bool, std::string> perch_online(std::string_view id) {
    auto perch = perch_dir(id);
    if (!perch) return std::unexpected(perch.error());
    // A refused id is simply not online; only a failure to get the mirlery directory is an error.
    return *perch && perch_path_online(**perch);
}

}  // namespace common
