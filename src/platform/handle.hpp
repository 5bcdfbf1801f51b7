#pragma once
// The one owner of a file descriptor (file, socket, eventfd, epoll...): every descriptor we
// open is closed here and nowhere else; and the one bounded wait on descriptors.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace platform {

// What the system names an open file by: a descriptor (-1 for none), or on Windows a HANDLE
// (null for none; INVALID_HANDLE_VALUE is never kept).
#ifdef _WIN32
using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

// Move-only; closes the descriptor it holds on destruction. -1 means none.
class Handle {
  public:
    Handle() = default;
    explicit Handle(NativeHandle fd) : fd_(fd) {}
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    NativeHandle get() const { return fd_; }
#ifdef _WIN32
    bool valid() const { return fd_ != kNoHandle; }
    // A Winsock socket (a SOCKET held as a pointer): closed with closesocket, and waited on
    // through an event of its own, where every other kind of handle is a waitable object.
    static Handle of_socket(NativeHandle socket) {
        Handle made(socket);
        made.socket_ = true;
        return made;
    }
    bool is_socket() const { return socket_; }
#else
    bool valid() const { return fd_ >= 0; }
#endif
    // Hands the descriptor to the caller, who must close it; this Handle then holds none.
    NativeHandle release();
    // Closes the held descriptor, if any, and takes `fd` instead.
    void reset(NativeHandle fd = kNoHandle);

  private:
    NativeHandle fd_ = kNoHandle;
#ifdef _WIN32
    bool socket_ = false;
#endif
};


}  // namespace platform
