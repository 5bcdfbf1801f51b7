#include "platform/lock.hpp"

#include <windows.h>

#include "platform/detail_win32_dirlock.hpp"

#include <thread>

namespace platform {
namespace {

// Windows' locks are mandatory on the bytes they cover, so the lock covers one byte far past
// any content we write: reads and writes through other handles go on as with flock.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0;
// The record lock is a byte of its own beside it, so that the two never meet.
constexpr DWORD kRecordOffsetLow = 1;

OVERLAPPED record_byte() {
    OVERLAPPED at{};
    at.Offset = kRecordOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    return at;
}

// A handle holds at most one lock: a held one is let go before the other kind is taken, as
// the header allows, since Windows would stack the second beside the first.
Result<bool> lock_once(const Handle& held, LockKind kind, bool wait) {
    unlock(held);
    if (detail::is_directory_handle(held)) return detail::lock_directory(held, wait ? INFINITE : 0);
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    const DWORD flags = (kind == LockKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                        (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (::LockFileEx(held.get(), flags, 0, 1, 0, &at)) return true;
    const DWORD code = ::GetLastError();
    if (!wait && (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)) return false;
    return std::unexpected(error_of("cannot lock", static_cast<int>(code)));
}

}  // namespace

Result<bool> try_lock(const Handle& held, LockKind kind) { return lock_once(held, kind, false); }

Result<void> lock_waiting(const Handle& held, LockKind kind) {
    auto taken = lock_once(held, kind, true);
    if (!taken) return std::unexpected(taken.error());
    return {};
}

void unlock(const Handle& held) {
    detail::unlock_directory(held.get());
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    (void)::UnlockFileEx(held.get(), 0, 1, 0, &at);
}

Result<bool> hold_record_lock(const Handle& held) {
    OVERLAPPED at = record_byte();
    if (::LockFileEx(held.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
    return std::unexpected(error_of("cannot lock", static_cast<int>(code)));
}

Result<bool> record_lock_held_elsewhere(const Handle& held) {
    // Windows cannot be asked who holds a lock without taking it: the look takes the byte
    // shared for an instant and lets it go. A holder-to-be that meets that instant is told the
    // lock is held, as if it had come a moment late.
    OVERLAPPED at = record_byte();
    if (::LockFileEx(held.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        OVERLAPPED again = record_byte();
        (void)::UnlockFileEx(held.get(), 0, 1, 0, &again);
        return false;
    }
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return true;
    return std::unexpected(error_of("cannot look at a lock", static_cast<int>(code)));
}

}  // namespace platform
