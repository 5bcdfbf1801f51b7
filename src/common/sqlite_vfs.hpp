#pragma once
// A file system layer over SQLite's own that flushes the directory of a write-ahead log only
// when the log's name may not be on disk yet, so that a commit to a log in use costs one flush.

namespace common {

// The name to open a database with (registered on the first call), or nullptr, meaning
// SQLite's default, if it could not be registered.
const char* log_flushing_vfs();

}  // namespace common
