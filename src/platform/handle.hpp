#pragma once
// The one owner of a file descriptor (file, socket, eventfd, epoll...): every descriptor we
// open is closed here and nowhere else; and the one bounded wait on descriptors.

#ifndef _WIN32
#include <poll.h>
#endif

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
#else
    bool valid() const { return fd_ >= 0; }
#endif
    // Hands the descriptor to the caller, who must close it; this Handle then holds none.
    NativeHandle release();
    // Closes the held descriptor, if any, and takes `fd` instead.
    void reset(NativeHandle fd = kNoHandle);

  private:
    NativeHandle fd_ = kNoHandle;
};

#ifndef _WIN32

// Takes flock(`operation`, LOCK_EX or LOCK_SH) on `fd`, trying again every `gap` until the
// deadline, since flock has no timed form. True once held, false when the deadline came
// first; the errno of a flock that failed otherwise.
std::expected<bool, int> lock_until(int fd, int operation, std::chrono::steady_clock::time_point deadline,
                                    std::chrono::milliseconds gap);

// "/proc/self/fd/<fd>": a name for the very file the descriptor holds, for calls that take
// only a path (inotify, a read by name inside a held directory).
std::string fd_path(int fd);

// Polls the descriptors until one has an event or the deadline passes, going on after signals
// with the time that is left. Returns what poll returns: the number of entries with events, 0
// once the deadline passed, or -1 with errno set.
int poll_until(pollfd* fds, std::size_t count, std::chrono::steady_clock::time_point deadline);

#endif

// -- from floor-inbox --
// Waits until one of `handles` can be read without waiting or has lost its other end (an
// invalid or null handle never is), or until the deadline, going on after signals. For each
// handle in order, whether it is ready: none once the deadline came first. Waits; any thread.
Result<std::vector<bool>> wait_readable(const std::vector<const Handle*>& handles,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace platform
