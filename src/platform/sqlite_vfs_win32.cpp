#include "platform/sqlite_vfs.hpp"

// Windows keeps SQLite's own file system layer: a new file's name is made durable by the file
// system's own journal, so no directory is flushed here. What this thin layer adds is the count
// of commit frames each thread wrote whole to a write-ahead log, as on every system
// (sqlite_vfs.cpp).

#include <sqlite3.h>

#include <mutex>

#include "platform/detail_sqlite_vfs.hpp"

namespace platform {
namespace {

constexpr const char* kVfsName = "mirl-win32";
sqlite3_vfs* g_base = nullptr;

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    return detail::write_counting_commits(detail::log_file(file), data, amount, offset);
}

const sqlite3_io_methods kLogMethods = detail::log_methods(log_write);

int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* base = g_base;
    if ((flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, file, flags, out_flags);
    detail::LogFile* log = detail::log_file(file);
    const int rc = base->xOpen(base, name, log->real(), flags, out_flags);
    // A failed open leaves no methods, so SQLite closes nothing.
    if (rc != SQLITE_OK) return rc;
    log->file.pMethods = &kLogMethods;
    log->name = name;
    log->name_flushed = true;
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
