#pragma once
// The files the agent side writes into a home: owner-only whatever the umask (0700
// directories, 0600 files), reached through directory descriptors opened without following
// a link, and replaced only by a rename, so that a reader sees the old content or the new,
// never a link's target and never half a file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fd.hpp"

namespace agent {

// Opens a directory for *at() calls; a link in the last component is refused.
std::expected<common::Fd, std::string> open_directory(const std::filesystem::path& path);
// Opens the directory `name` inside `parent`, creating it 0700 when missing; a link or any
// other kind of file at the name is refused. An existing directory keeps its mode.
std::expected<common::Fd, std::string> open_private_directory(int parent, std::string_view name);

// A file written in pieces under a temporary name and put in place by a rename. Its writer
// holds flock(LOCK_EX) on the temporary from creation until it is renamed or removed, so a
// temporary that nobody holds is the leftover of a writer that died. Dropped before its
// commit, it removes its temporary. Move-only.
class DurableFile {
  public:
    // Creates `temp_name` in `dir` (0600, never through a link); the file keeps its own
    // descriptor of `dir`. A leftover at that name is replaced; a temporary a live writer
    // holds is refused.
    static std::expected<DurableFile, std::string> create(int dir, std::string temp_name);
    DurableFile(DurableFile&&) noexcept = default;
    DurableFile& operator=(DurableFile&&) = delete;
    ~DurableFile();

    std::expected<void, std::string> append(std::string_view bytes);
    // Flushes what was written to disk. commit does it too; calling it first only moves that
    // wait to a moment of the caller's choosing.
    std::expected<void, std::string> sync();
    // Flushes, renames over `final_name` and flushes the directory; only after success does
    // the content count as stored. Once renamed, the temporary is gone whatever follows.
    std::expected<void, std::string> commit(std::string_view final_name);

  private:
    DurableFile(common::Fd dir, common::Fd file, std::string temp_name);

    common::Fd dir_;
    common::Fd file_;  // -1 once renamed or moved from: nothing left to remove
    std::string temp_name_;
};

// A whole `content` through a DurableFile: written to `temp_name`, flushed, renamed over
// `final_name`, the directory flushed.
std::expected<void, std::string> write_durably(int dir, std::string_view temp_name,
                                               std::string_view final_name,
                                               std::string_view content);
// Creates an empty 0600 file at `name`, or empties the regular file there; a link is refused.
std::expected<void, std::string> write_empty_private_file(int dir, std::string_view name);
// Removes `name` only when it is a regular file (not a link, not a directory). True when
// it is gone afterwards for that reason or was never there.
bool remove_regular_file(int dir, std::string_view name);

}  // namespace agent
