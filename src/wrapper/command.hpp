#pragma once
// The wrapper's command: started in a process group of its own that hangs up when the wrapper
// dies, given the terminal, and ended as a group with a grace time.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"

namespace wrapper {

// The wrapper's environment with MIRL naming the agent and LIVE set.
std::vector<std::string> agent_environment(const std::string& id);

// Starts `command` (the program looked up in PATH) in a process group of its own, with an
// empty signal mask, SIGTTOU and SIGPIPE at their defaults, SIGHUP due when the calling thread
// is gone, and, when `terminal` is ours, as the terminal's foreground group. Returns its pid
// once it has reached exec; a command that cannot be started is reaped and reported.
// REQUIRES: `command` is not empty; a platform::SignalScope lives.
std::expected<platform::Pid, std::string> spawn_command(const std::vector<std::string>& command,
                                                        const std::vector<std::string>& env,
                                                        const platform::Terminal& terminal);

// Ending a command's process group: a signal first, SIGKILL to the whole group once the grace
// time is over or once the command itself has ended (what is left of its group, a child that
// ignores the signal, goes with it). `pid` must be our unreaped child leading its group, so the
// group's id cannot name anybody else's processes.
class GroupEnding {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kGrace = std::chrono::seconds(5);

    // Passes `signal` on to the group; the grace time starts with the first request.
    void request(platform::Pid pid, platform::Signal signal, Clock::time_point now);
    // When SIGKILL is due; nothing before a request or after `kill`.
    std::optional<Clock::time_point> deadline() const { return deadline_; }
    // SIGKILL to the group: the grace time is over, or the command has ended (call it while
    // the command is still an unreaped zombie).
    void kill(platform::Pid pid);
    // On SIGCHLD, before reaping: once requested, a command that has ended takes what is left
    // of its group with it.
    void on_child_signal(platform::Pid pid);

private:
    bool requested_ = false;
    std::optional<Clock::time_point> deadline_;
};

// Ends the group of `pid` with `signal` and the grace time, waiting for it (bounded by the grace
// time, then SIGKILL), and reaps the command; its exit status (1 for no child of ours).
int end_command(platform::Pid pid, platform::Signal signal);

}  // namespace wrapper
