#pragma once
// Reading the small files agents leave in a home, and rewriting one in place. Whatever
// stands at a name (a FIFO, a device, a link aimed outside the home) must neither block a
// command nor be written through. Creating files and directories is common/private_files'.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// True when metadata can be read at the path, following links.
bool entry_exists(const std::filesystem::path& path);

// True when the two stats are of the same file (device and inode): a name that still shows the
// entry it showed before, or the file a descriptor holds.
bool same_entry(const struct stat& a, const struct stat& b);
// True when `name` in `dir` (AT_FDCWD and a path will do), a link not followed, is still the
// file open at `fd`; false too when either cannot be looked at.
bool still_at(int fd, int dir, const char* name);

enum class RemoveResult { Removed, Absent, Failed };
// Removes a file or a link itself, like `rm -f`: never a directory and never what a link
// names. Absent when nothing stood at the path; Failed for anything else that kept it.
RemoveResult remove_file(const std::filesystem::path& path);

// Everything left to read from the descriptor, going on after signals; the errno of a read
// that failed.
std::expected<std::string, int> read_to_end(int fd);

// The whole content of a regular file; nullopt for anything else or on failure. A link at the
// name is followed only when `follow_links` is true. Opening never blocks, so a FIFO in a
// file's place is refused at once.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             bool follow_links = true);

// Replaces the content of an existing regular file, never through a link at the name and
// without blocking. False when it is anything else or a write failed.
bool rewrite_regular_file(const std::filesystem::path& path, std::string_view content);

// The names in the directory open at `dir` that `keep` accepts, sorted, "." and ".." left
// out; the errno of a listing that failed. Read through a descriptor of its own, so `dir`
// stays as it was, and no entry is followed or opened.
std::expected<std::vector<std::string>, int> list_names_at(
    int dir, const std::function<bool(std::string_view)>& keep);
// The same for the directory at `path`, a link to a directory included.
std::expected<std::vector<std::string>, int> list_names(
    const std::filesystem::path& path, const std::function<bool(std::string_view)>& keep);

}  // namespace platform
