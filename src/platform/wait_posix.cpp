#include "platform/wait.hpp"

#include <poll.h>

#include <array>

namespace platform {

Result<std::optional<std::size_t>> first_ready(std::initializer_list<const Handle*> handles,
                                               std::chrono::steady_clock::time_point deadline) {
    // Few handles are ever waited on together: the entries live on the stack.
    std::array<pollfd, 8> entries{};
    if (handles.size() > entries.size()) return std::unexpected(error_of("cannot wait", EINVAL));
    std::size_t count = 0;
    for (const Handle* handle : handles) {
        entries[count++] = pollfd{.fd = handle != nullptr ? handle->get() : -1, .events = POLLIN, .revents = 0};
    }
    const int ready = poll_until(entries.data(), count, deadline);
    if (ready < 0) return std::unexpected(last_error("cannot wait"));
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].revents != 0) return i;
    }
    return std::nullopt;
}

}  // namespace platform
