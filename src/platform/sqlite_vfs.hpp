#pragma once
// A file system layer over SQLite's own that flushes the directory of a write-ahead log only
// when the log's name may not be on disk yet, so that a commit to a log in use costs one flush.
// On Windows it keeps SQLite's own flushes and only counts.

#include <cstdint>

namespace platform {

// The name to open a database with (registered on the first call), or nullptr, meaning
// SQLite's default, if it could not be registered.
const char* log_flushing_vfs();

// How many commit frames the calling thread has written whole to a log through this layer. A
// commit that failed after its frame was written (its flush failed) may be found by the next
// reader all the same: a caller that sees this number move over a failed commit cannot know
// whether it took effect.
std::uint64_t commit_frames_written();

}  // namespace platform
