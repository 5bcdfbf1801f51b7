#include "wrapper/command.hpp"

// The command is started by fork and exec rather than posix_spawn: between the two it must ask
// for SIGHUP on the wrapper's death and check that the wrapper is still there, which no spawn
// attribute can do.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "common/text.hpp"

extern char** environ;

namespace wrapper {
namespace {

// How long a started command may take to reach exec (or to report that it could not).
constexpr std::chrono::seconds kExecLimit{10};

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// The program as execvp would find it: a name with a slash as it is, else the first executable
// regular file of that name in PATH. Looked up before forking, since the child of a
// multi-threaded wrapper may only make async-signal-safe calls. The errno to report on failure.
std::expected<std::string, int> resolve_program(const std::string& name) {
    if (name.empty()) return std::unexpected(ENOENT);
    if (name.find('/') != std::string::npos) return name;
    const char* path = ::getenv("PATH");
    const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    int error = ENOENT;
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string_view dir = dirs.substr(at, end - at);
        at = end + 1;
        const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        error = EACCES;
    }
    return std::unexpected(error);
}

// The child's side of spawn_command, between fork and exec: async-signal-safe calls only. A
// failed exec writes its errno to `report`, whose closing on exec tells the wrapper it worked.
[[noreturn]] void exec_command(const char* program, char* const argv[], char* const envp[],
                               pid_t wrapper, bool take_terminal, int report) {
    (void)::setpgid(0, 0);  // the wrapper does the same: whichever runs first makes the group
    // SIGTTOU is still ignored here, so a group outside the foreground may take the terminal.
    if (take_terminal) (void)::tcsetpgrp(STDIN_FILENO, ::getpid());
    // Tied to the thread that forks, which is the wrapper's main thread, living as long as it.
    if (::prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) {
        const int error = errno;
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    }
    // A wrapper that died before the request was made would never send the signal.
    if (::getppid() != wrapper) ::_exit(127);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    (void)::sigaction(SIGTTOU, &defaults, nullptr);
    (void)::sigaction(SIGPIPE, &defaults, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    (void)::sigprocmask(SIG_SETMASK, &empty, nullptr);  // a SIGHUP already pending ends us here
    ::execve(program, argv, envp);
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

int exit_status_of(int wait_status) {
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1;
}


std::vector<std::string> agent_environment(const std::string& id) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("MIRL=") || text.starts_with("LIVE=")) continue;
        env.emplace_back(text);
    }
    env.push_back("MIRL=" + id);
    env.push_back("LIVE=1");
    return env;
}

std::expected<pid_t, std::string> spawn_command(const std::vector<std::string>& command,
                                                const std::vector<std::string>& env,
                                                const Terminal& terminal) {
    const std::string failure = "cannot start " + common::lossy_utf8(command[0]);
    const auto program = resolve_program(command[0]);
    if (!program) return std::unexpected(platform::errno_text(failure, program.error()));
    const std::vector<char*> argv = c_strings(command);
    const std::vector<char*> envp = c_strings(env);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(platform::errno_text(failure));
    platform::Handle report_read(ends[0]);
    platform::Handle report_write(ends[1]);
    const pid_t wrapper = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(platform::errno_text(failure));
    if (pid == 0) exec_command(program->c_str(), argv.data(), envp.data(), wrapper, terminal.ours, report_write.get());
    report_write.reset();
    (void)::setpgid(pid, pid);  // fails once the child has exec'd, by which time it made the group

    int error = 0;
    pollfd entry{report_read.get(), POLLIN, 0};
    ssize_t got = -1;
    // A signal meanwhile must not pass for a command that never started.
    if (platform::poll_until(&entry, 1, std::chrono::steady_clock::now() + kExecLimit) == 1) {
        got = ::read(report_read.get(), &error, sizeof error);
    }
    if (got == 0) return pid;  // closed by a successful exec
    if (got != static_cast<ssize_t>(sizeof error)) {
        error = ETIMEDOUT;
        (void)::kill(pid, SIGKILL);  // our own unreaped child: its id is still its own
    }
    int status = 0;
    (void)::waitpid(pid, &status, 0);  // it has exited or been killed: returns at once
    return std::unexpected(platform::errno_text(failure, error));
}

sigset_t wrapper_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
    return set;
}

SignalScope::SignalScope() {
    const sigset_t set = wrapper_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTTOU, &ignore, &old_ttou_);
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
}

SignalScope::~SignalScope() {
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    ::sigaction(SIGTTOU, &old_ttou_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

Terminal Terminal::detect() {
    Terminal terminal;
    terminal.ours = ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
    termios saved{};
    if (terminal.ours && ::tcgetattr(STDIN_FILENO, &saved) == 0) terminal.settings = saved;
    // A wrapper in the background, or whose output goes to a file or a pipe, writes no modes:
    // they would land on somebody else's screen or in a log.
    terminal.draws = ::isatty(STDOUT_FILENO) == 1 && ::tcgetpgrp(STDOUT_FILENO) == ::getpgrp();
    return terminal;
}

void Terminal::take_back() const {
    // Best effort throughout: a terminal that went away (hang-up) has nothing left to restore.
    if (ours) (void)::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    if (draws) {
        // Nothing is left in the agent's group to draw after this: it ended with its command.
        std::string_view rest = kScreenReset;
        while (!rest.empty()) {
            const ssize_t put = ::write(STDOUT_FILENO, rest.data(), rest.size());
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(put));
        }
    }
    // After the drawing: TCSADRAIN lets it reach the terminal under the settings it was meant for.
    if (ours && settings) (void)::tcsetattr(STDIN_FILENO, TCSADRAIN, &*settings);
}

void GroupEnding::request(pid_t pid, int sig, Clock::time_point now) {
    requested_ = true;
    (void)::kill(-pid, sig);  // the group may already be gone; the command's end says so either way
    if (!deadline_) deadline_ = now + kGrace;
}

void GroupEnding::kill(pid_t pid) {
    deadline_.reset();
    (void)::kill(-pid, SIGKILL);  // the group may hold nothing but the unreaped command
}

void GroupEnding::on_child_signal(pid_t pid) {
    if (requested_ && has_ended(pid)) kill(pid);
}

bool has_ended(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT: the command stays an unreaped zombie, keeping its group's id ours to kill.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int end_command(pid_t pid, int sig) {
    GroupEnding ending;
    ending.request(pid, sig, GroupEnding::Clock::now());
    const auto deadline = *ending.deadline();
    for (;;) {
        siginfo_t info{};
        // No child of ours to wait for (reaped already): its ids are no longer ours to signal.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return 1;
        if (info.si_pid == pid || GroupEnding::Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ending.kill(pid);
    int status = 0;
    (void)::waitpid(pid, &status, 0);  // ended or killed: returns at once
    return exit_status_of(status);
}

}  // namespace wrapper
