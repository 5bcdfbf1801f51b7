#pragma once
// The spool drain: messages queued while the agent could not be reached become inbox files.
// It goes in slices, so that a process that drains a large spool between other work (the
// wrapper's loop) is back at that work after each slice, and each slice costs the spool two
// commits and the inbox one flush besides one flush of each message's file.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "inbox/inbox_store.hpp"

namespace inbox {

// How much one slice moves. A crash between storing a slice's files and deleting its rows
// leaves those rows to be stored again, under the same names, after their files may have been
// shown: `rows` bounds what may be shown twice.
struct DrainLimits {
    std::size_t rows = 64;
    // Senders and bodies read from the spool: the memory a slice holds (one row at least).
    std::size_t bytes = 4 * 1024 * 1024;
    // No further file is begun once this has passed since the slice began (one at least).
    std::chrono::milliseconds time{100};
};

// What a slice did.
struct DrainSlice {
    std::size_t moved = 0;  // rows stored in the inbox and deleted from the spool
    bool more = false;      // rows the slice left pending for the next
};

// Stores the oldest pending rows of the perch's spool, within `limits`, in its inbox: one file
// per row, named after the time of the row's first drain and the row, a name the row keeps. The
// rows are deleted once their files are stored, the inbox being flushed through `flushes`; a
// slice that leaves nothing pending removes `.has-messages`. A slice cut short by a failure
// still deletes the rows whose files it stored; the rest, and any row stored but not deleted,
// are stored again under the same names next time: never a loss, never a second file for a row.
std::expected<DrainSlice, std::string> drain_slice(std::string_view id, const std::filesystem::path& mirlery,
                                                   GroupFlush& flushes, const DrainLimits& limits = {});

// drain_slice until nothing is pending, or the first failure. Returns how many rows were moved.
std::expected<std::size_t, std::string> drain_spool(std::string_view id,
                                                    const std::filesystem::path& mirlery);

}  // namespace inbox
