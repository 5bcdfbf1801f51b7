#pragma once
// What several POSIX files of the floor share and the layers above never see: descriptors and
// pollfd entries. Only for *_posix.cpp and *_linux.cpp files.

#ifndef _WIN32
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace platform::detail {

// "/proc/self/fd/<fd>": a name for the very file the descriptor holds, for calls that take
// only a path (inotify, a read by name inside a held directory).
std::string fd_path(int fd);

// Polls the descriptors until one has an event or the deadline passes, going on after signals
// with the time that is left. Returns what poll returns: the number of entries with events, 0
// once the deadline passed, or -1 with errno set.
int poll_until(pollfd* fds, std::size_t count, std::chrono::steady_clock::time_point deadline);

}  // namespace platform::detail
#endif
