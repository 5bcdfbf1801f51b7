#pragma once
// Counts the flushes (fsync and fdatasync) this test process makes, whoever calls them: the
// definitions in flush_counter.cpp take the place of the C library's for the whole executable,
// SQLite's calls included, and pass each call on to the kernel.

#include <cstdint>

namespace testing_support {

// Flushes made by every thread since the process started.
std::uint64_t flushes_so_far();

}  // namespace testing_support
