#pragma once
// The wrapper's command: started in a process group of its own that hangs up when the wrapper
// dies, given the terminal, and ended as a group with a grace time.

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrapper {

// The signals the wrapper takes on a signalfd: SIGTERM, SIGINT and SIGHUP, passed on to the
// command's group, and SIGCHLD.
sigset_t wrapper_signals();

// Blocks the wrapper's signals (they arrive on the signalfd instead) and ignores SIGTTOU, which
// would stop the wrapper when it takes the terminal back, and SIGPIPE, which would end it
// (leaving its agent unannounced but running) when its standard error is a pipe whose reader
// went away; all is undone on destruction.
class SignalScope {
public:
    SignalScope();
    ~SignalScope();
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;

private:
    sigset_t old_mask_{};
    struct sigaction old_ttou_ {};
    struct sigaction old_pipe_ {};
};

// The terminal on standard input, when the wrapper has it in the foreground: the command gets
// it, with the wrapper taking it back afterwards as it was found. A full-screen agent that is
// ended (or crashes) leaves its modes behind: raw line settings, the alternate screen, a hidden
// cursor, mouse reports, bracketed paste, an enhanced keyboard; a shell prompt would then
// appear inside its old screen.
struct Terminal {
    bool ours = false;
    std::optional<termios> settings;
    // Standard output is that terminal (in the wrapper's foreground) too: the agent drew there,
    // so the screen modes are reset there.
    bool draws = false;

    static Terminal detect();
    void take_back() const;  // best effort
};

// What puts a terminal's screen back to the state a shell expects: the normal screen, the
// cursor shown, no mouse or focus reports, no bracketed paste, the keyboard's enhancements off.
inline constexpr std::string_view kScreenReset =
    "\x1b[?1049l\x1b[?47l\x1b[?25h\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l"
    "\x1b[?1004l\x1b[?2004l\x1b[<u";

// The wrapper's environment with MIRL naming the agent and LIVE set.
std::vector<std::string> agent_environment(const std::string& id);

// Starts `command` (the program looked up in PATH) in a process group of its own, with an
// empty signal mask, SIGTTOU and SIGPIPE at their defaults, SIGHUP due when the calling thread
// is gone, and, when `terminal` is ours, as the terminal's foreground group. Returns its pid
// once it has reached exec; a command that cannot be started is reaped and reported.
// REQUIRES: `command` is not empty; SIGTTOU is ignored.
std::expected<pid_t, std::string> spawn_command(const std::vector<std::string>& command,
                                                const std::vector<std::string>& env,
                                                const Terminal& terminal);

// The status to exit with for a wait status: the command's own, 128 + the signal's number.
int exit_status_of(int wait_status);

// Ending a command's process group: a signal first, SIGKILL to the whole group once the grace
// time is over or once the command itself has ended (what is left of its group, a child that
// ignores the signal, goes with it). `pid` must be our unreaped child leading its group, so the
// group's id cannot name anybody else's processes.
class GroupEnding {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kGrace = std::chrono::seconds(5);

    // Passes `sig` on to the group; the grace time starts with the first request.
    void request(pid_t pid, int sig, Clock::time_point now);
    // When SIGKILL is due; nothing before a request or after `kill`.
    std::optional<Clock::time_point> deadline() const { return deadline_; }
    // SIGKILL to the group: the grace time is over, or the command has ended (call it while
    // the command is still an unreaped zombie).
    void kill(pid_t pid);
    // On SIGCHLD, before reaping: once requested, a command that has ended takes what is left
    // of its group with it.
    void on_child_signal(pid_t pid);

private:
    bool requested_ = false;
    std::optional<Clock::time_point> deadline_;
};

// True when our child `pid` has ended; it is left unreaped.
bool has_ended(pid_t pid);

// Ends the group of `pid` with `sig` and the grace time, waiting for it (bounded by the grace
// time, then SIGKILL), and reaps the command; its exit status (1 for no child of ours).
int end_command(pid_t pid, int sig);

}  // namespace wrapper
