/*
 * Waits through poll with one entry for each handle, in the caller's order, so that an entry's
 * index is also its handle's bit in the answer.
 */
#include "platform/wait.hpp"
#include "platform/detail_posix.hpp"

#include <poll.h>

#include <array>
#include <cerrno>

namespace platform {

Result<Ready> wait_ready(std::initializer_list<const Handle*> handles,
                         std::chrono::steady_clock::time_point deadline) {
    return wait_ready(std::span<const Handle* const>(handles.begin(), handles.size()), deadline);
}

Result<Ready> wait_ready(std::span<const Handle* const> handles, std::chrono::steady_clock::time_point deadline) {
    std::array<pollfd, kMostWaited> entries{};
    if (handles.size() > entries.size()) return std::unexpected(error_of("cannot wait for events", EINVAL));
    std::size_t count = 0;
    for (const Handle* handle : handles) {
        // A negative descriptor is ignored by poll, so a null pointer keeps its position without
        // being found ready.
        entries[count++] = pollfd{.fd = handle != nullptr ? handle->get() : -1, .events = POLLIN, .revents = 0};
    }
    if (detail::poll_until(entries.data(), count, deadline) < 0) return std::unexpected(last_error("cannot wait for events"));
    Ready ready;
    // Not POLLIN alone: poll also reports hang-ups and errors, which were not asked for.
    for (std::size_t i = 0; i < count; ++i) ready[i] = entries[i].revents != 0;
    return ready;
}

}  // namespace platform
