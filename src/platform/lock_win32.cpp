#include "platform/lock.hpp"

#include <windows.h>

#include <thread>

namespace platform {
namespace {

// Windows' locks are mandatory on the bytes they cover, so the lock covers one byte far past
// any content we write: reads and writes through other handles go on as with flock.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0;

// A handle holds at most one lock: a held one is let go before the other kind is taken, as
// the header allows, since Windows would stack the second beside the first.
Result<bool> lock_once(const Handle& held, LockKind kind, bool wait) {
    unlock(held);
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
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    (void)::UnlockFileEx(held.get(), 0, 1, 0, &at);
}

}  // namespace platform
