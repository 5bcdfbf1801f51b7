#pragma once
// Editing files another program also rewrites at any moment, such as a client's settings.
// Each file is read with its identity (device, inode, size, change and modification times),
// the caller merges its change into what was read, and every new content is staged beside its
// file; only when every file is still the one that was read are they all renamed into place.
// A file that changed meanwhile makes the whole edit start over from a fresh read, a bounded
// number of times. A failure before the first rename leaves every file as it was.
//
// A replaced file keeps its owner, group and mode; a new one is 0600 in directories made
// 0700. A link or anything but a regular file at a path is refused.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace common {

// A file's content, nullopt when there is no file.
using FileBytes = std::optional<std::string>;

struct SharedFile {
    std::filesystem::path path;
    // The lock the file's other writers take, as proper-lockfile makes it: a directory
    // created to hold the lock and removed to free it, taken over once its modification time
    // is ten seconds old. Empty: the file has no such lock.
    std::filesystem::path lock;
};

// Given the current content of every file, in order, the content each should have instead
// (nullopt: no file; the same content: left alone). An error refuses the whole edit. Called
// again after a file changed under it, so it must depend only on what it is given.
using SharedMerge = std::function<std::expected<std::vector<FileBytes>, std::string>(const std::vector<FileBytes>&)>;

struct SharedEditOptions {
    bool dry_run = false;  // merge only: nothing is staged or written
    int attempts = 8;
    std::size_t max_bytes = std::size_t{64} << 20;  // a larger file is refused
    std::chrono::milliseconds lock_wait{12000};     // past the ten seconds after which a lock is stale
};

// One file's part of an edit.
struct SharedOutcome {
    std::filesystem::path path;
    FileBytes before;
    FileBytes after;
    bool changed() const { return before != after; }
};

// Takes the files' locks, then reads, merges, stages, checks and replaces as above. The
// outcomes are in the order of `files`. An error message ends "(nothing changed)" unless a
// rename had already happened.
std::expected<std::vector<SharedOutcome>, std::string> edit_shared_files(const std::vector<SharedFile>& files,
                                                                        const SharedMerge& merge,
                                                                        const SharedEditOptions& options = {});

}  // namespace common
