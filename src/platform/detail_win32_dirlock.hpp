#pragma once
// Windows locks no directory's bytes, while our locks of perches and claims are locks of
// directories. A directory's lock is a named mutex of its identity (volume and file index), held
// for the handle it was taken through: like a lock on a descriptor it goes when that handle is
// closed, and when its holder dies (the mutex is then abandoned, and taken by the next asker).
// Exclusive only, and taken and let go on one thread. Windows only.

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform::detail {

// True when the handle holds a directory.
bool is_directory_handle(const Handle& held);
// Takes the directory's lock for this handle; waits at most `wait_ms` (0: only looks). True
// when taken, false when another holds it.
Result<bool> lock_directory(const Handle& held, unsigned long wait_ms);
// Lets go the lock this handle holds, if any. Called by Handle before it closes.
void unlock_directory(void* handle);

}  // namespace platform::detail
