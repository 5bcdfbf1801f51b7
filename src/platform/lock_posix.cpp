#include "platform/lock.hpp"

#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace platform {
namespace {

int operation_of(LockKind kind) { return kind == LockKind::Shared ? LOCK_SH : LOCK_EX; }

}  // namespace

Result<bool> try_lock(const Handle& held, LockKind kind) {
    for (;;) {
        if (::flock(held.get(), operation_of(kind) | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return std::unexpected(last_error("cannot lock"));
    }
}

Result<bool> lock_until(const Handle& held, LockKind kind, std::chrono::steady_clock::time_point deadline,
                        std::chrono::milliseconds gap) {
    // flock has no timed form.
    for (;;) {
        auto taken = try_lock(held, kind);
        if (!taken || *taken) return taken;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(gap);
    }
}

Result<void> lock_waiting(const Handle& held, LockKind kind) {
    while (::flock(held.get(), operation_of(kind)) != 0) {
        if (errno != EINTR) return std::unexpected(last_error("cannot lock"));
    }
    return {};
}

void unlock(const Handle& held) { (void)::flock(held.get(), LOCK_UN); }

}  // namespace platform
