#pragma once
// Other processes as seen from here: alive or not, when they started, and signals only to a
// process proven ours.

#include <chrono>
#include <cstdint>
#include <optional>

namespace common {

using Pid = std::uint32_t;

// True only for an existing process that the caller may signal and that has not exited: a
// zombie (exited, not yet reaped by its parent) is dead. Id 0 and ids beyond the largest
// pid_t are never alive: they would name a group of processes.
bool pid_alive(Pid pid);

// Ends the process with SIGKILL and returns at once; does nothing for ids that are not
// a single process the caller may signal. Proves nothing: only for a process the caller
// started itself (a child it has not reaped, whose id cannot have been given to another).
void terminate_pid(Pid pid);

// When the process started, on the wall clock; nullopt when it cannot be told (no such
// process, an id that names a group). Exact to a clock tick of /proc (10 ms).
std::optional<std::chrono::system_clock::time_point> process_start_time(Pid pid);

// Clock ticks from boot to the process's start, as /proc counts them and as other programs'
// pid records keep them; nullopt when it cannot be told.
std::optional<std::uint64_t> process_start_ticks(Pid pid);

enum class Ending {
    Ask,    // SIGTERM: the process may tidy up (a wrapper ends its command's whole group)
    Force,  // SIGKILL
};

// Signals `pid` only when that process is proven to be the one a record written at `written`
// names: it started no later than `written` (with a small allowance for the coarse clock of
// file times), and the signal goes through a handle on that very process, so an id given to
// another process between the proof and the signal is never hit. True when it was signalled;
// returns at once in every case.
bool signal_if_started_by(Pid pid, std::chrono::system_clock::time_point written, Ending how);

// Signals `pid` only while it is the very process that started `ticks` clock ticks after boot
// (a record that keeps them names it exactly), through a handle on it as above. True when it
// was signalled; returns at once in every case.
bool signal_if_started_at(Pid pid, std::uint64_t ticks, Ending how);

}  // namespace common
