#include "platform/sqlite_vfs.hpp"

// A commit is a record (the commit frame) in the log, then a sync of the log. When the sync
// fails the record is in the file all the same, and the next opener that rebuilds the log's
// index finds it and takes the commit as made. So the layer counts the commit frames each
// thread wrote whole, for a caller to tell a failed commit that stored nothing from one that
// may have stored everything.

#include <cstdint>

#include "platform/detail_sqlite_vfs.hpp"

namespace platform {
namespace {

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

sqlite3_vfs g_vfs{};

sqlite3_file* real(sqlite3_file* file) { return detail::log_file(file)->real(); }

}  // namespace

namespace detail {

int write_counting_commits(LogFile* log, const void* data, int amount, sqlite3_int64 offset) {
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

sqlite3_io_methods log_methods(WriteMethod write) {
    return {
        .iVersion = 3,
        .xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
        .xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), p, n, o); },
        .xWrite = write,
        .xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); },
        .xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
        .xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); },
        .xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); },
        .xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); },
        .xCheckReservedLock = [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); },
        .xFileControl = [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); },
        .xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
        .xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
        .xShmMap = [](sqlite3_file* f, int r, int s, int e, void volatile** p) {
            return real(f)->pMethods->xShmMap(real(f), r, s, e, p);
        },
        .xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); },
        .xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
        .xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); },
        .xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); },
        .xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); },
    };
}

sqlite3_vfs* register_log_layer(const char* name, OpenMethod open) {
    // Every connection lives for one command and reads a few pages, yet SQLite would carve out
    // room for twenty at its open: each page first touched costs a fault, which is dear under
    // some hypervisors. Only settable before SQLite starts; if something started it already,
    // it keeps its default.
    static_cast<void>(sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0));
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return nullptr;
    g_vfs = *base;  // SQLite's settings and methods (pAppData included), but the open
    g_vfs.pNext = nullptr;
    g_vfs.zName = name;
    // Room for SQLite's handle behind ours, which keeps its alignment.
    g_vfs.szOsFile = static_cast<int>(sizeof(LogFile)) + base->szOsFile;
    g_vfs.xOpen = open;
    return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK ? base : nullptr;
}

}  // namespace detail

std::uint64_t commit_frames_written() { return t_commit_frames; }

}  // namespace platform
