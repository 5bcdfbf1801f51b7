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

// Writes `content` to a new `temp_name` (0600, never through a link), flushes it to disk,
// renames it over `final_name` and flushes the directory. A `temp_name` left by a writer that
// died part way is replaced. Only after success does the new content count as stored.
std::expected<void, std::string> write_durably(int dir, std::string_view temp_name,
                                               std::string_view final_name,
                                               std::string_view content);
// Creates an empty 0600 file at `name`, or empties the regular file there; a link is refused.
std::expected<void, std::string> write_empty_private_file(int dir, std::string_view name);
// Removes `name` only when it is a regular file (not a link, not a directory). True when
// it is gone afterwards for that reason or was never there.
bool remove_regular_file(int dir, std::string_view name);

}  // namespace agent
