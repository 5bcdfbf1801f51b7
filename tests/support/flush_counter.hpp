#pragma once
// Counts the flushes (fsync and fdatasync) this test process makes, whoever calls them: the
// definitions in flush_counter.cpp take the place of the C library's for the whole executable,
// SQLite's calls included, and pass each call on to the kernel. Being in the way of every
// flush, they also let a test see which files were flushed and make flushes fail.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// Flushes made by every thread since the process started.
std::uint64_t flushes_so_far();

// While alive, the flushes of the files and directories whose path `fails` accepts fail with
// EIO without reaching the disk, as a failing disk's do: what was written stays readable, so
// a later opener may find it. `times` bounds how many fail (-1: all of them). One at a time.
class FailingFlushes {
public:
    using Match = std::function<bool(const std::filesystem::path&)>;
    explicit FailingFlushes(Match fails, int times = -1);
    ~FailingFlushes();
    FailingFlushes(const FailingFlushes&) = delete;
    FailingFlushes& operator=(const FailingFlushes&) = delete;
    // How many flushes it failed so far.
    int failed() const;
};

// While alive, the path of every file and directory flushed, in order. One at a time.
class FlushedPaths {
public:
    FlushedPaths();
    ~FlushedPaths();
    FlushedPaths(const FlushedPaths&) = delete;
    FlushedPaths& operator=(const FlushedPaths&) = delete;
    std::vector<std::filesystem::path> paths() const;
};

}  // namespace testing_support
