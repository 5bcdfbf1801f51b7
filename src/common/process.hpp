#pragma once
// The only place that touches other processes.

#include <cstdint>

namespace common {

using Pid = std::uint32_t;

// True only for an existing process that the caller may signal. Id 0 and ids beyond the
// largest pid_t are never alive: they would name a group of processes.
bool pid_alive(Pid pid);

// Ends the process with SIGKILL and returns at once; does nothing for ids that are not
// a single process the caller may signal.
void terminate_pid(Pid pid);

}  // namespace common
