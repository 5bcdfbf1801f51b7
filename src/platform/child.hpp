#pragma once
// Children of this process: a command started in a process group of its own that it leads,
// so that the command and everything it starts are signalled and ended together, and that
// hangs up when the thread that started it is gone; and how a child ended. On Windows the group
// is a job object that ends with the process that started it (or when the command is reaped).
//
// A child's id, and its group's, stay ours until the child is reaped: every call here that
// signals takes the id of a child not reaped yet, which cannot have been given to another.

#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"

namespace platform {

// Starts `command` (its program looked up in this process's PATH) with the environment `env`,
// leading a group of its own, with no signal held back, a broken pipe and a background write to
// the terminal at their defaults, due to hang up once the calling thread is gone, and, when
// `terminal.ours`, as the terminal's foreground group. Waits until it has reached its program
// (at most 10 s); one that cannot be started is reaped, its error returned. Needs a SignalScope;
// call from the thread whose end is to end the command.
// REQUIRES: `command` is not empty.
Result<Pid> start_command(const std::vector<std::string>& command, const std::vector<std::string>& env,
                          const Terminal& terminal);

// Starts a helper (its program looked up in PATH) with this process's environment, its standard
// streams on the null device, leading a group of its own; never waits for it.
// REQUIRES: `command` is not empty.
Result<Pid> start_helper(const std::vector<std::string>& command);

enum class ChildState {
    Running,
    Ended,    // left unreaped: its id and its group's stay ours
    NotOurs,  // no child of ours by that id (reaped already)
};
// Never waits, never reaps. Any thread.
ChildState child_state(Pid child);

// Passes `signal` on to every process in the group our unreaped child `leader` leads; the
// group may be gone already. Never waits.
void signal_group(Pid leader, Signal signal);
// Ends every process in that group at once: none can refuse or tidy up. Never waits.
void kill_group(Pid leader);

// A child that ended, reaped, and the status to exit with for it: its own, or 128 + the number
// of the signal that ended it.
struct Ended {
    Pid pid = 0;
    int status = 0;
};
// One ended child of ours, any of them, reaped; nullopt when none has ended. Never waits.
std::optional<Ended> reap_ended();
// Reaps our child `child` and returns its status as above (0 when it is not ours). Waits for it
// to end: only for a child that has ended or was killed.
int reap(Pid child);

#ifdef _WIN32
// A Windows program gets one command line, which its C runtime (like CommandLineToArgvW) splits
// into words. The line that splits back into exactly `words`, the first read as a program name
// (no escapes there); nullopt when a word cannot be written so (a quote in the first, a NUL).
// REQUIRES: `words` is not empty. Pure; any thread.
std::optional<std::wstring> windows_command_line(const std::vector<std::string>& words);
// The line for cmd.exe that runs the batch file `script` with `arguments`, each reaching it as
// one %N (quoted when it must be, as cmd.exe and %~N expect); nullopt for an argument cmd.exe
// would read as more than text (a quote, a %, a line break). Pure; any thread.
std::optional<std::wstring> batch_command_line(const std::wstring& script, const std::vector<std::string>& arguments);
#endif

}  // namespace platform
