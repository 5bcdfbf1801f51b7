#pragma once
// The wall clock as the system keeps it. A file's times come with its information
// (files.hpp's FileInfo), on this same clock.

#include <chrono>

namespace platform {

// The wall clock's time now; it may step back or forward when the system's time is set.
// Never waits; any thread.
std::chrono::system_clock::time_point wall_now();

}  // namespace platform
