#pragma once
// Reading the small files agents leave in a home, and rewriting one in place. Whatever
// stands at a name (a FIFO, a device, a link aimed outside the home) must neither block a
// command nor be written through. Creating files and directories is common/private_files'.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

// True when metadata can be read at the path, following links.
bool entry_exists(const std::filesystem::path& path);

enum class RemoveResult { Removed, Absent, Failed };
// Removes a file or a link itself, like `rm -f`: never a directory and never what a link
// names. Absent when nothing stood at the path; Failed for anything else that kept it.
RemoveResult remove_file(const std::filesystem::path& path);

// The whole content of a regular file; nullopt for anything else or on failure. A link at the
// name is followed only when `follow_links` is true. Opening never blocks, so a FIFO in a
// file's place is refused at once.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             bool follow_links = true);

// Replaces the content of an existing regular file, never through a link at the name and
// without blocking. False when it is anything else or a write failed.
bool rewrite_regular_file(const std::filesystem::path& path, std::string_view content);

// The names in the directory at `path` that `keep` accepts, sorted, "." and ".." left out, a
// link to a directory included; the errno of a listing that failed. No entry followed or opened.
std::expected<std::vector<std::string>, int> list_names(
    const std::filesystem::path& path, const std::function<bool(std::string_view)>& keep);

// --- the floor's own file vocabulary: handles in, Results out, no system type ---

enum class Access { Read, Write, ReadWrite, Append, ReadAppend };
enum class Kind { Regular, Directory, Link, Other };

// What the callers above ask of a file: kind, size, times, owner and mode, and an identity
// that tells two entries apart (device and inode here).
struct FileInfo {
    Kind kind = Kind::Other;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified{};
    std::chrono::system_clock::time_point changed{};
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t owner = 0;  // the owning user's id
    std::uint32_t group = 0;  // the owning group's id
    std::uint32_t mode = 0;   // permission bits (07777)
    std::uint64_t links = 0;
    bool same_file(const FileInfo& other) const { return device == other.device && inode == other.inode; }
};

// The one no-follow open of an existing regular file: a link, a FIFO, a directory or
// anything else at the name is refused (NotRegular, IsLink) and the open never blocks.
// Any thread.
Result<Handle> open_regular(const Handle& dir, std::string_view name, Access access = Access::Read);
enum class Links { Refused, Followed };
// The same at a path; a link at the name is followed only when asked (for a file a user may
// have put behind one), and what it names must still be a regular file.
Result<Handle> open_regular(const std::filesystem::path& path, Access access = Access::Read,
                            Links links = Links::Refused);
// The file a handle holds. Any thread.
Result<FileInfo> info_of(const Handle& held);
// The entry at `name` in `dir`, a link itself rather than what it names.
Result<FileInfo> info_at(const Handle& dir, std::string_view name);
// The entry at `path`, following links only when asked.
Result<FileInfo> info_at(const std::filesystem::path& path, bool follow_links = false);
// True when `name` in `dir` (a link not followed) is still the file `held` holds; false too
// when either cannot be looked at. The one "is it still at its name" check.
bool still_at(const Handle& held, const Handle& dir, std::string_view name);
bool still_at(const Handle& held, const std::filesystem::path& path);

enum class Replace { Yes, No };
// Renames `from` in `from_dir` to `to` in `to_dir`; with Replace::No an entry at `to` is
// never replaced (Exists). Does not flush: sync_dir does.
Result<void> rename_at(const Handle& from_dir, std::string_view from, const Handle& to_dir, std::string_view to,
                       Replace replace = Replace::Yes);
// Removes the file or link `name` in `dir` (never a directory); NotFound when absent.
Result<void> remove_file_at(const Handle& dir, std::string_view name);
// Removes the empty directory `name` in `dir`; NotFound when absent, NotEmpty when not empty.
Result<void> remove_dir_at(const Handle& dir, std::string_view name);
// Flushes the file's content (or a directory's entries) to disk. Waits for the disk.
Result<void> sync(const Handle& held);
// Writes all of `bytes`, going on after short writes and signals.
Result<void> write_all(const Handle& held, std::string_view bytes);
// Up to `size` bytes at `offset`, without moving the handle's position; fewer at the end.
Result<std::string> read_at(const Handle& held, std::uint64_t offset, std::size_t size);
// Cuts or extends the file to `size` bytes.
Result<void> truncate(const Handle& held, std::uint64_t size);
// One write of `bytes`: how many it took, fewer on a full disk. Opened for appending, the
// bytes land together, never interleaved with another writer's; nothing is tried again.
Result<std::size_t> write_once(const Handle& held, std::string_view bytes);
// Everything left to read from the handle, going on after signals. Waits only as the
// handle's reads do.
Result<std::string> read_to_end(const Handle& held);
// The names in the directory `dir` holds that `keep` accepts, sorted, "." and ".." left out;
// read through a handle of its own, no entry followed or opened.
Result<std::vector<std::string>> list_names_at(const Handle& dir,
                                               const std::function<bool(std::string_view)>& keep);

// Makes the directory at `path` with owner-only access asked (the umask may take more);
// Exists when anything stands there.
Result<void> make_directory(const std::filesystem::path& path);
// Removes the empty directory at `path`; NotFound when absent, NotEmpty when not empty.
Result<void> remove_directory(const std::filesystem::path& path);
// Removes the file or link at `path` (never a directory, never what a link names); NotFound
// when absent.
Result<void> remove_file_at(const std::filesystem::path& path);
// True when the file at `path` (links followed) may be run by this user.
bool is_executable(const std::filesystem::path& path);
// Makes the regular file at `path` owner-only (0600) without following a link at the name.
Result<void> make_private(const std::filesystem::path& path);

// -- from floor-inbox --
// Fills `into` from `offset` without moving the handle's position, going on after short reads
// and signals: the bytes read, fewer only at the end of the file. Any thread.
Result<std::size_t> read_into(const Handle& held, std::uint64_t offset, std::span<char> into);

}  // namespace platform
