#pragma once
// `mirl init`: makes a home complete, so that the doctor's layout check passes.

#include <expected>
#include <filesystem>
#include <string>

namespace mirl {

// Creates the home (with its missing parents) and every missing layout directory, each 0700
// whatever the umask; directories that exist keep their modes. Returns the home's path.
// Fails when something other than a directory stands at one of those names.
std::expected<std::filesystem::path, std::string> init_home();

}  // namespace mirl
