#include "common/fd.hpp"

#include <unistd.h>

#include <utility>

namespace common {

Fd::Fd(Fd&& other) noexcept : fd_(other.release()) {}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

Fd::~Fd() {
    reset();
}

int Fd::release() {
    return std::exchange(fd_, -1);
}

void Fd::reset(int fd) {
    // Nothing is buffered in user space and Linux frees the descriptor even when close fails,
    // so a failed close loses nothing and must not be retried.
    if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);
    fd_ = fd;
}

}  // namespace common
