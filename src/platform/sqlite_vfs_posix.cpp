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
// program made and wrote to, then died before its first sync.
//
// A commit is a record (the commit frame) in the log, then a sync of the log. When the sync
// fails the record is in the file all the same, and the next opener that rebuilds the log's
// index finds it and takes the commit as made. So the layer counts the commit frames each
// thread wrote whole, for a caller to tell a failed commit that stored nothing from one that
// may have stored everything.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/handle.hpp"

namespace platform {
namespace {

constexpr const char* kVfsName = "mirl-unix";
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};

// A log whose name is not known to be on disk: SQLite's handle, behind one that flushes the
// directory before the first write. SQLite keeps `name` valid until the handle is closed.
struct FreshLog {
    sqlite3_file file;  // what SQLite holds: its methods are kFreshLogMethods
    const char* name;
    bool name_flushed;
    // Where the page of a commit frame whose header was just written goes, else -1.
    sqlite3_int64 commit_page_at;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
FreshLog* fresh(sqlite3_file* file) { return reinterpret_cast<FreshLog*>(file); }
sqlite3_file* real(sqlite3_file* file) { return fresh(file)->real(); }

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

int fresh_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    FreshLog* log = fresh(file);
    if (!log->name_flushed) {
        if (const int rc = flush_directory_of(log->name); rc != SQLITE_OK) return rc;
        log->name_flushed = true;
    }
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
const sqlite3_io_methods kFreshLogMethods = {
    .iVersion = 3,
    .xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
    .xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), p, n, o); },
    .xWrite = fresh_write,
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
    if ((flags & SQLITE_OPEN_WAL) == 0 || (flags & SQLITE_OPEN_CREATE) == 0 || name == nullptr) {
        return base->xOpen(base, name, file, flags, out_flags);
    }
    const int existing = flags & ~SQLITE_OPEN_CREATE;
    FreshLog* log = fresh(file);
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
    std::call_once(once, [] {
        // Every connection lives for one command and reads a few pages, yet SQLite would
        // carve out room for twenty at its open: each page first touched costs a fault, which
        // is dear under some hypervisors. Only settable before SQLite starts; if something
        // started it already, it keeps its default.
        static_cast<void>(sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0));
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        if (base == nullptr) return;
        g_base = base;
        g_vfs = *base;  // SQLite's settings and methods (pAppData included), but the open
        g_vfs.pNext = nullptr;
        g_vfs.zName = kVfsName;
        // Room for SQLite's handle behind ours, which keeps its alignment.
        g_vfs.szOsFile = static_cast<int>(sizeof(FreshLog)) + base->szOsFile;
        g_vfs.xOpen = open_file;
        if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) g_base = nullptr;
    });
    return g_base ? kVfsName : nullptr;
}

std::uint64_t commit_frames_written() { return t_commit_frames; }

}  // namespace platform
