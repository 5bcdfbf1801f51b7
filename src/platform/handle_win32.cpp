#include "platform/handle.hpp"

#include <windows.h>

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
    return std::exchange(fd_, kNoHandle);
}

void Handle::reset(NativeHandle fd) {
    // The handle is gone whether or not CloseHandle reports a failure: never close it twice.
    if (fd_ != kNoHandle && fd_ != fd) (void)::CloseHandle(fd_);
    fd_ = fd;
}

}  // namespace platform
