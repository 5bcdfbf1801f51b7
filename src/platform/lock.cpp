#include "platform/lock.hpp"

#include <thread>

namespace platform {

// Neither system's lock has a timed form: tried again every `gap`, on every system alike.
Result<bool> lock_until(const Handle& held, LockKind kind, std::chrono::steady_clock::time_point deadline,
                        std::chrono::milliseconds gap) {
    for (;;) {
        auto taken = try_lock(held, kind);
        if (!taken || *taken) return taken;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(gap);
    }
}

}  // namespace platform
