#pragma once
// The spool drain: messages queued while the agent could not be reached become inbox files.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace inbox {

// Stores every pending row of the perch's spool in its inbox (one file per row, named after
// the time of the row's first drain and the row, a name the row keeps), deleting the rows in
// batches of at most 64 as soon as their files are stored, and removes `.has-messages` once
// nothing is pending. A drain cut short stores the rows of its last batch again under the same
// names next time: never a loss, never a second file for one row, and at most one batch shown
// twice should their files have been read in between.
// Returns how many rows were moved.
std::expected<std::size_t, std::string> drain_spool(std::string_view id,
                                                    const std::filesystem::path& mirlery);

}  // namespace inbox
