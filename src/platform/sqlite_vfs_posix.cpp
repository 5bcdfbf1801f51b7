#include "platform/sqlite_vfs.hpp"

// SQLite flushes the directory of a write-ahead log at the first sync of every connection that
// opened the log with the create flag, and it always passes that flag, so every short-lived
// writer paid a second flush per commit. The directory flush only matters for a log whose name
// may not be on disk yet. Here a log is opened without the create flag when it exists and holds
// something; a log that is empty (new, or emptied by a checkpoint) or missing (made by SQLite's
// own open with the flag, which gives it its owner and mode, then opened again without it) has
// its directory flushed before the first write through the handle, so before any frame is in it.
//
// Crash consistency: a log that holds something had a frame written to it, every frame is
// written through a handle opened here, and none is written before the directory holds the
// log's name durably (an emptied log keeps its name, and a log is never replaced under an open
// handle: SQLite deletes one only when no other connection has it open). So when a commit's
// sync of the log returns, its frames and the name that reaches them are both on disk, as when
// SQLite flushed the directory itself. The one log this does not cover is one that another
// program made and wrote to, then died before its first sync. Commit frames are counted as on
// every system (sqlite_vfs.cpp).

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>

#include "platform/detail_sqlite_vfs.hpp"
#include "platform/handle.hpp"

namespace platform {
namespace {

constexpr const char* kVfsName = "mirl-unix";
sqlite3_vfs* g_base = nullptr;

// A failed flush fails the write: a commit that might not outlive a crash is not a commit.
int flush_directory_of(std::string_view file) {
    const std::size_t slash = file.rfind('/');
    const std::string dir = slash == std::string_view::npos ? "."
                            : slash == 0                    ? "/"
                                                            : std::string(file.substr(0, slash));
    const platform::Handle fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd.valid() || ::fsync(fd.get()) != 0) return SQLITE_IOERR_DIR_FSYNC;
    return SQLITE_OK;
}

// The log's name is flushed before anything is written in it.
int fresh_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    detail::LogFile* log = detail::log_file(file);
    if (!log->name_flushed) {
        if (const int rc = flush_directory_of(log->name); rc != SQLITE_OK) return rc;
        log->name_flushed = true;
    }
    return detail::write_counting_commits(log, data, amount, offset);
}

const sqlite3_io_methods kFreshLogMethods = detail::log_methods(fresh_write);

int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* base = g_base;
    if ((flags & SQLITE_OPEN_WAL) == 0 || (flags & SQLITE_OPEN_CREATE) == 0 || name == nullptr) {
        return base->xOpen(base, name, file, flags, out_flags);
    }
    const int existing = flags & ~SQLITE_OPEN_CREATE;
    detail::LogFile* log = detail::log_file(file);
    int rc = base->xOpen(base, name, log->real(), existing, out_flags);
    if (rc != SQLITE_OK) {
        rc = base->xOpen(base, name, log->real(), flags, out_flags);
        if (rc != SQLITE_OK) return rc;
        log->real()->pMethods->xClose(log->real());
        rc = base->xOpen(base, name, log->real(), existing, out_flags);
        if (rc != SQLITE_OK) return rc;
    }
    sqlite3_int64 size = 0;
    rc = log->real()->pMethods->xFileSize(log->real(), &size);
    if (rc != SQLITE_OK) {
        log->real()->pMethods->xClose(log->real());
        return rc;
    }
    log->file.pMethods = &kFreshLogMethods;
    log->name = name;
    log->name_flushed = size > 0;
    log->commit_page_at = -1;
    return SQLITE_OK;
}

}  // namespace

const char* log_flushing_vfs() {
    static std::once_flag once;
    std::call_once(once, [] { g_base = detail::register_log_layer(kVfsName, open_file); });
    return g_base ? kVfsName : nullptr;
}

}  // namespace platform
