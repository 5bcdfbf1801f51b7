#include "platform/wake.hpp"

#include <windows.h>

namespace platform {

Result<Wake> Wake::create() {
    // Manual reset: once set it stays set, whoever waits on it.
    Handle handle{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    if (!handle.valid()) return std::unexpected(last_error("cannot create an event"));
    return Wake(std::move(handle));
}

void Wake::wake() const { (void)::SetEvent(handle_.get()); }

}  // namespace platform
