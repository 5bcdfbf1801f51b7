#include "platform/child.hpp"
#include "platform/detail_posix.hpp"

// The command is started by fork and exec rather than posix_spawn: between the two it must ask
// for SIGHUP on its parent's death and check that the parent is still there, which no spawn
// attribute can do.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string_view>

#include "platform/handle.hpp"

extern char** environ;

namespace platform {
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
// multi-threaded parent may only make async-signal-safe calls. The errno to report on failure.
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

// The child's side of start_command, between fork and exec: async-signal-safe calls only. A
// failed exec writes its errno to `report`, whose closing on exec tells the parent it worked.
[[noreturn]] void exec_command(const char* program, char* const argv[], char* const envp[], pid_t parent,
                               bool take_terminal, int report) {
    (void)::setpgid(0, 0);  // the parent does the same: whichever runs first makes the group
    // SIGTTOU is still ignored here, so a group outside the foreground may take the terminal.
    if (take_terminal) (void)::tcsetpgrp(STDIN_FILENO, ::getpid());
    // Tied to the thread that forks, living as long as it.
    if (::prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) {
        const int error = errno;
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    }
    // A parent that died before the request was made would never send the signal.
    if (::getppid() != parent) ::_exit(127);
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

int exit_status_of(int wait_status) {
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1;
}

int signal_number(Signal signal) { return status_of(signal) - 128; }

// kill() reads 0 and -1 as our own group and every process we may signal.
bool leads_a_group(Pid leader) {
    return leader > 1 && leader <= static_cast<Pid>(std::numeric_limits<pid_t>::max());
}

}  // namespace

Result<Pid> start_command(const std::vector<std::string>& command, const std::vector<std::string>& env,
                          const Terminal& terminal) {
    constexpr std::string_view failure = "cannot start";
    const auto program = resolve_program(command[0]);
    if (!program) return std::unexpected(error_of(failure, program.error()));
    const std::vector<char*> argv = c_strings(command);
    const std::vector<char*> envp = c_strings(env);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(last_error(failure));
    Handle report_read(ends[0]);
    Handle report_write(ends[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(last_error(failure));
    if (pid == 0) exec_command(program->c_str(), argv.data(), envp.data(), parent, terminal.ours, report_write.get());
    report_write.reset();
    (void)::setpgid(pid, pid);  // fails once the child has exec'd, by which time it made the group

    int error = 0;
    pollfd entry{report_read.get(), POLLIN, 0};
    ssize_t got = -1;
    // A signal meanwhile must not pass for a command that never started.
    if (detail::poll_until(&entry, 1, std::chrono::steady_clock::now() + kExecLimit) == 1) {
        got = ::read(report_read.get(), &error, sizeof error);
    }
    if (got == 0) return static_cast<Pid>(pid);  // closed by a successful exec
    if (got != static_cast<ssize_t>(sizeof error)) {
        error = ETIMEDOUT;
        (void)::kill(pid, SIGKILL);  // our own unreaped child: its id is still its own
    }
    int status = 0;
    (void)::waitpid(pid, &status, 0);  // it has exited or been killed: returns at once
    return std::unexpected(error_of(failure, error));
}

Result<Pid> start_helper(const std::vector<std::string>& command) {
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, words[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return std::unexpected(error_of("cannot start", failed));
    return static_cast<Pid>(pid);
}

ChildState child_state(Pid child) {
    siginfo_t info{};
    // WNOWAIT: the child stays an unreaped zombie, keeping its group's id ours to signal.
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return ChildState::NotOurs;
    return info.si_pid == static_cast<pid_t>(child) ? ChildState::Ended : ChildState::Running;
}

void signal_group(Pid leader, Signal signal) {
    if (!leads_a_group(leader)) return;
    (void)::kill(-static_cast<pid_t>(leader), signal_number(signal));  // the group may already be gone
}

void kill_group(Pid leader) {
    if (leads_a_group(leader)) (void)::kill(-static_cast<pid_t>(leader), SIGKILL);
}

std::optional<Ended> reap_ended() {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended <= 0) return std::nullopt;
    return Ended{static_cast<Pid>(ended), exit_status_of(status)};
}

int reap(Pid child) {
    int status = 0;
    (void)::waitpid(static_cast<pid_t>(child), &status, 0);
    return exit_status_of(status);
}

}  // namespace platform
