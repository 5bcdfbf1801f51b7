#include "platform/handle.hpp"

#include <winsock2.h>
#include <windows.h>

#include <utility>

#include "platform/detail_win32_dirlock.hpp"

namespace platform {

Handle::Handle(Handle&& other) noexcept : socket_(other.socket_) {
    fd_ = other.release();
}

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        const bool socket = other.socket_;
        reset(other.release());
        socket_ = socket;
    }
    return *this;
}

Handle::~Handle() {
    reset();
}

NativeHandle Handle::release() {
    socket_ = false;
    return std::exchange(fd_, kNoHandle);
}

void Handle::reset(NativeHandle fd) {
    // The handle is gone whether or not the close reports a failure: never close it twice.
    if (fd_ != kNoHandle && fd_ != fd) {
        if (socket_) {
            (void)::closesocket(reinterpret_cast<SOCKET>(fd_));
        } else {
            // A directory's lock goes with the handle, as a lock on a descriptor does.
            detail::unlock_directory(fd_);
            (void)::CloseHandle(fd_);
        }
    }
    // What it takes is an object handle; of_socket marks a socket after.
    socket_ = false;
    fd_ = fd;
}

}  // namespace platform
