#include "platform/wake.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

Result<Wake> Wake::create() {
    Handle handle{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (!handle.valid()) return std::unexpected(last_error("cannot create eventfd"));
    return Wake(std::move(handle));
}

void Wake::wake() const {
    // Nobody reads the counter, so it stays above zero: adding 1 cannot overflow it in any
    // number of calls a process makes.
    const std::uint64_t one = 1;
    (void)::write(handle_.get(), &one, sizeof one);
}

}  // namespace platform
