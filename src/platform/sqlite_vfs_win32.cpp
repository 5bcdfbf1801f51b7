#include "platform/sqlite_vfs.hpp"

// Windows keeps SQLite's own file system layer: a new file's name is made durable by the
// file system's own journal, so no directory is flushed here. What this thin layer adds is
// the count of commit frames each thread wrote whole to a write-ahead log: a commit is a
// record (the commit frame) in the log, then a flush of the log, and when the flush fails the
// record is in the file all the same, so the next opener that rebuilds the log's index finds it
// and takes the commit as made. A caller tells by the count a failed commit that stored
// nothing from one that may have stored everything.

#include <sqlite3.h>

#include <cstdint>
#include <mutex>

namespace platform {
namespace {

constexpr const char* kVfsName = "mirl-win32";
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};

// A log: SQLite's handle, behind one that watches its writes.
struct Log {
    sqlite3_file file;  // what SQLite holds: its methods are kLogMethods
    // Where the page of a commit frame whose header was just written goes, else -1.
    sqlite3_int64 commit_page_at;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
Log* log_of(sqlite3_file* file) { return reinterpret_cast<Log*>(file); }
sqlite3_file* real(sqlite3_file* file) { return log_of(file)->real(); }

thread_local std::uint64_t t_commit_frames = 0;

// A log begins with a 32-byte header; each frame is a 24-byte header, written alone, then its
// page. A commit frame's header holds the database's size in pages after the commit in bytes 4
// to 7, zero in every other frame.
constexpr int kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;

bool is_commit_frame_header(const void* data, int amount, sqlite3_int64 offset) {
    if (amount != kFrameHeaderBytes || offset < kLogHeaderBytes) return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    Log* log = log_of(file);
    const int rc = log->real()->pMethods->xWrite(log->real(), data, amount, offset);
    const bool page_of_commit = offset == log->commit_page_at;
    log->commit_page_at = -1;
    if (rc != SQLITE_OK) return rc;
    // A frame whose page did not follow its header fails its checksum: no reader takes it.
    if (page_of_commit) {
        ++t_commit_frames;
    } else if (is_commit_frame_header(data, amount, offset)) {
        log->commit_page_at = offset + amount;
    }
    return rc;
}

// Every other method is SQLite's own on the handle behind.
const sqlite3_io_methods kLogMethods = {
    .iVersion = 3,
    .xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
    .xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), p, n, o); },
    .xWrite = log_write,
    .xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); },
    .xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
    .xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); },
    .xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); },
    .xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); },
    .xCheckReservedLock = [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); },
    .xFileControl = [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); },
    .xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
    .xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
    .xShmMap = [](sqlite3_file* f, int r, int s, int e, void volatile** p) { return real(f)->pMethods->xShmMap(real(f), r, s, e, p); },
    .xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); },
    .xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
    .xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); },
    .xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); },
    .xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); },
};

int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* base = g_base;
    if ((flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, file, flags, out_flags);
    Log* log = log_of(file);
    const int rc = base->xOpen(base, name, log->real(), flags, out_flags);
    // A failed open leaves no methods, so SQLite closes nothing.
    if (rc != SQLITE_OK) return rc;
    log->file.pMethods = &kLogMethods;
    log->commit_page_at = -1;
    return SQLITE_OK;
}

}  // namespace

const char* log_flushing_vfs() {
    static std::once_flag once;
    std::call_once(once, [] {
        // As on Linux: every connection lives for one command and reads a few pages.
        static_cast<void>(sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0));
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        if (base == nullptr) return;
        g_base = base;
        g_vfs = *base;  // SQLite's settings and methods (pAppData included), but the open
        g_vfs.pNext = nullptr;
        g_vfs.zName = kVfsName;
        // Room for SQLite's handle behind ours, which keeps its alignment.
        g_vfs.szOsFile = static_cast<int>(sizeof(Log)) + base->szOsFile;
        g_vfs.xOpen = open_file;
        if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) g_base = nullptr;
    });
    return g_base ? kVfsName : nullptr;
}

std::uint64_t commit_frames_written() { return t_commit_frames; }

}  // namespace platform
