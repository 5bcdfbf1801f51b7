#pragma once
// Advisory whole-file locks on a held file or directory, shared or exclusive. A lock lasts
// as long as the handle it was taken through (every handle of its own, even in one process)
// and goes with the process, so a lock to be had proves its last holder gone.

#include <chrono>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

enum class LockKind { Shared, Exclusive };

// Takes the lock if no other handle holds one that conflicts; never waits. True when taken,
// false when held elsewhere. Turning a held lock into the other kind may let it go first.
// Any thread.
Result<bool> try_lock(const Handle& held, LockKind kind);
// Tries until the deadline, every `gap`: true once taken, false when the deadline came first.
// Waits; any thread.
Result<bool> lock_until(const Handle& held, LockKind kind, std::chrono::steady_clock::time_point deadline,
                        std::chrono::milliseconds gap);
// Waits as long as it takes. Only for a lock its holders keep for a bounded step.
Result<void> lock_waiting(const Handle& held, LockKind kind);
// Lets the lock go; the handle stays open.
void unlock(const Handle& held);

// A record lock over the whole file, apart from the locks above: it goes with the handle, and
// another process can ask whether it is held without taking it (a look that took it even for
// a moment could turn its holder-to-be away).
// Takes it exclusively if no other handle holds it; never waits. True when taken, false when
// held elsewhere. Any thread.
Result<bool> hold_record_lock(const Handle& held);
// Whether another handle holds the record lock of the file; takes nothing, never waits. Any thread.
Result<bool> record_lock_held_elsewhere(const Handle& held);

}  // namespace platform
