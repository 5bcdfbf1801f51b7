#pragma once
// What the floor's tables need on Windows beyond the Linux support: the access list owner-only
// means, and the part of TempHome they use, without the layers above the floor.

#include <filesystem>
#include <string>

#include "support/wine.hpp"

namespace testing_support {

// Empty when the entry at `path` has a protected access list with one entry, granting the
// current user; else what it has instead. Under Wine, which keeps no list but the Unix mode,
// empty when the list it shows grants no one but the user (and SYSTEM, which Wine adds).
std::string owner_only_fault(const std::filesystem::path& path);

// The access list of the entry at `path` in SDDL ("D:P(A;;FA;;;S-1-5-...)"); the error when
// it cannot be read.
std::string access_list_of(const std::filesystem::path& path);
// Gives the entry at `path` the access list `sddl`, where %U stands for the current user.
// Empty when done, else why not.
std::string set_access_list(const std::filesystem::path& path, std::string sddl);

}  // namespace testing_support
