#pragma once
// Reading and writing the small files agents leave in a home. Whatever stands at a name (a
// FIFO, a device, a link aimed outside the home) must neither block a command nor be
// written through.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// The whole content of a regular file (links followed); nullopt for anything else or on
// failure. Opening never blocks, so a FIFO in a file's place is refused at once.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// Replaces the content of an existing regular file (links followed), without blocking.
// False when it is anything else or a write failed.
bool rewrite_regular_file(const std::filesystem::path& path, std::string_view content);

// Creates an empty file or empties an existing one, without following a link at the name
// and without blocking. False when nothing was written.
bool write_empty_file(const std::filesystem::path& path);

}  // namespace common
