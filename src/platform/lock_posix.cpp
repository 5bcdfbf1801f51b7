/*
 * Keeps two independent kinds of lock on a held file: flock for the shared and exclusive ones, an
 * open-file-description lock for the one that can be asked about. The kernel holds all the state,
 * so nothing is remembered here between calls. A conflict comes back as false, and errors are left
 * for real failures.
 */
#include "platform/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace platform {
namespace {

int operation_of(LockKind kind) { return kind == LockKind::Shared ? LOCK_SH : LOCK_EX; }

// Open-file-description locks: they go with the handle, not with the process as POSIX record
// locks do, and F_OFD_GETLK tests one without taking it, which flock cannot.
struct flock whole_file_lock() {
    // The braces also zero l_pid, which the F_OFD commands require.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // A length of 0 reaches to the end of the file, however far it grows.
    lock.l_len = 0;
    return lock;
}

}  // namespace

Result<bool> try_lock(const Handle& held, LockKind kind) {
    for (;;) {
        if (::flock(held.get(), operation_of(kind) | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return std::unexpected(last_error("cannot lock"));
    }
}

Result<void> lock_waiting(const Handle& held, LockKind kind) {
    while (::flock(held.get(), operation_of(kind)) != 0) {
        if (errno != EINTR) return std::unexpected(last_error("cannot lock"));
    }
    return {};
}

void unlock(const Handle& held) { (void)::flock(held.get(), LOCK_UN); }

Result<bool> hold_record_lock(const Handle& held) {
    struct flock lock = whole_file_lock();
    if (::fcntl(held.get(), F_OFD_SETLK, &lock) == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
    return std::unexpected(last_error("cannot lock"));
}

Result<bool> record_lock_held_elsewhere(const Handle& held) {
    struct flock lock = whole_file_lock();
    if (::fcntl(held.get(), F_OFD_GETLK, &lock) != 0) return std::unexpected(last_error("cannot look at a lock"));
    // The kernel writes the conflicting lock into the struct, or F_UNLCK when there is none; a
    // lock held through this same handle never conflicts.
    return lock.l_type != F_UNLCK;
}

}  // namespace platform
