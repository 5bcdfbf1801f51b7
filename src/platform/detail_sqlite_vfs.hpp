#pragma once
// What the file layers over SQLite's own share on every system: the handle of a write-ahead log
// kept in front of SQLite's, the writes that count commit frames, SQLite's own methods for the
// rest, and the layer's registration. Never included above the floor.

#include <sqlite3.h>

namespace platform::detail {

// A write-ahead log: SQLite's handle lies right behind this one. SQLite keeps `name` valid
// until the handle is closed.
struct LogFile {
    sqlite3_file file;  // what SQLite holds: its methods are the layer's
    const char* name;
    // False while the log's name may not be on disk yet (a system whose layer flushes it).
    bool name_flushed;
    // Where the page of a commit frame whose header was just written goes, else -1.
    sqlite3_int64 commit_page_at;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
inline LogFile* log_file(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file); }

using WriteMethod = int (*)(sqlite3_file*, const void*, int, sqlite3_int64);
using OpenMethod = int (*)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*);

// Writes through SQLite's handle, counting for the calling thread a commit frame written whole.
int write_counting_commits(LogFile* log, const void* data, int amount, sqlite3_int64 offset);

// SQLite's own methods on the handle behind, but `write`.
sqlite3_io_methods log_methods(WriteMethod write);

// Registers the layer `name`: SQLite's default one with `open` instead, and room for a LogFile
// in front of its handle. SQLite's default layer, or nullptr when it could not be registered.
// Once per process.
sqlite3_vfs* register_log_layer(const char* name, OpenMethod open);

}  // namespace platform::detail
