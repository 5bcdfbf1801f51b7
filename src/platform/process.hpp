#pragma once
// Other processes as seen from here: alive or not, when they started, who started them and with
// what, and signals only to a process proven ours. Every call returns at once; any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

using Pid = std::uint32_t;

// True only for an existing process that the caller may signal and that has not exited: a
// zombie (exited, not yet reaped by its parent) is dead. Id 0 and ids beyond the largest
// process id of the system are never alive: they would name a group of processes. On Windows
// an ended process whose object lives on (a handle on it still open) is dead likewise.
bool pid_alive(Pid pid);

// Ends the process with SIGKILL (Windows: TerminateProcess, status 1) and returns at once; does nothing for ids that are not
// a single process the caller may signal. Proves nothing: only for a process the caller
// started itself (a child it has not reaped, whose id cannot have been given to another).
void terminate_pid(Pid pid);

// When the process started, on the wall clock; nullopt when it cannot be told (no such
// process, an id that names a group). Exact to a clock tick of /proc (10 ms); exact on Windows.
std::optional<std::chrono::system_clock::time_point> process_start_time(Pid pid);

// Clock ticks from boot to the process's start, as /proc counts them and as other programs'
// pid records keep them; nullopt when it cannot be told. On Windows: the creation time as a
// FILETIME (100 ns units from 1601), exact and unique to each start of a process under an id.
std::optional<std::uint64_t> process_start_ticks(Pid pid);

enum class Ending {
    Ask,    // SIGTERM: the process may tidy up (a wrapper ends its command's whole group). On
            // Windows only a process whose SignalScope watches for it can be asked; else nothing.
    Force,  // SIGKILL (Windows: TerminateProcess, status 1)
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

// A handle that becomes readable once the process has ended, for a wait on handles; it holds
// nothing when the process cannot be watched (no such process, an id that names a group).
Handle end_of(Pid pid);

// This process's own id, and its parent's.
Pid self_pid();
Pid parent_pid();

// The parent of `pid`; nullopt when it cannot be told (no such process, an id that names a group).
std::optional<Pid> parent_of(Pid pid);

// The words the process was started with; nullopt when they cannot be read (no such process).
// A process whose words are hidden (a kernel thread, another user's) may have none. On Windows:
// its one command line, split as a C runtime splits it.
std::optional<std::vector<std::string>> arguments_of(Pid pid);

// The process's environment as NAME=value words; none when it cannot be read (another user's
// process, no such process; on Windows, any process but this one).
std::vector<std::string> environment_of(Pid pid);

// This process's environment as it is now, as NAME=value words.
std::vector<std::string> own_environment();
// Sets or removes a variable of this process's environment, for what it starts from now on.
// Only while no other thread reads or changes the environment.
void set_variable(const std::string& name, const std::string& value);
void remove_variable(const std::string& name);

// True when the process runs as the user this process runs as (its real user).
bool runs_as_me(Pid pid);

// Every process there is at the moment of asking, in no order; the list is stale as soon as it
// is made.
std::vector<Pid> all_processes();

// The process holding a whole-file lock on the regular file at `path` (a link is not followed),
// if any; a lock somebody waits for is not held. Never known on Windows, which cannot be asked.
std::optional<Pid> lock_holder(const std::filesystem::path& path);

// The file this program was started from.
Result<std::filesystem::path> self_executable();

}  // namespace platform
