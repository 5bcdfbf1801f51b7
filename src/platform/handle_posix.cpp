#include "platform/handle.hpp"
#include "platform/detail_posix.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <thread>
#include <utility>

namespace platform {

Handle::Handle(Handle&& other) noexcept : fd_(other.release()) {}

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

Handle::~Handle() {
    reset();
}

NativeHandle Handle::release() {
    return std::exchange(fd_, -1);
}

void Handle::reset(NativeHandle fd) {
    // Nothing is buffered in user space and Linux frees the descriptor even when close fails,
    // so a failed close loses nothing and must not be retried.
    if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);
    fd_ = fd;
}

namespace detail {

std::string fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

int poll_until(pollfd* fds, std::size_t count, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
        const int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        return ready;
    }
}

}  // namespace detail

}  // namespace platform
