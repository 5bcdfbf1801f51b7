/*
 * Starts a program as a child with its output on two pipes, or hands this process over to it with
 * exec. A captured run first looks the program up, then spawns it with a prepared environment and
 * loops: test whether it has ended, test the deadline, wait briefly for output, drain the pipes.
 * Both ways build the argument and environment arrays with the same helpers, and the strings
 * behind those arrays must stay alive and unchanged until the spawn or exec call.
 */
#include "platform/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace platform {

namespace {

// The environment the program gets, as NAME=VALUE strings that outlive the spawn.
std::vector<std::string> environment_for(const ProgramRun& run) {
    // The unset list filters only inherited entries, so a name found in both lists ends up set.
    // Names are compared whole, up to the first '=': dropping PATH leaves PATHEXT alone.
    std::vector<std::string> env;
    const auto dropped = [&run](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        for (const std::string& unset : run.unset_env)
            if (name == unset) return true;
        for (const auto& [set, value] : run.set_env)
            if (name == set) return true;
        return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!dropped(*entry)) env.emplace_back(*entry);
    for (const auto& [name, value] : run.set_env) env.push_back(name + "=" + value);
    return env;
}

// The result points into the strings' own buffers, so the vector must not grow, move its strings
// or die while the pointers are in use. The closing null is how exec finds the end of the array.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Owns both descriptors, with -1 for one not held, so every early return closes them; copying is
// barred because two owners would close the same number twice.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        // Without the reset the destructor would close this number again, perhaps after it was
        // reused.
        write = -1;
    }
};

// Reads what is there without waiting; false at the end of the stream.
bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // Past the limit, bytes are read but thrown away, so the program never blocks on a
            // full pipe. With 1048566 bytes held, room is 10: a read of 4096 adds 10, later ones
            // add 0.
            const std::size_t room = kProgramOutputLimit - std::min(into.size(), kProgramOutputLimit);
            into.append(buffer, std::min(static_cast<std::size_t>(n), room));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// A program killed by SIGKILL (9) gives 137, as a shell would report it.
int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 1;
}

}  // namespace

bool program_on_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty PATH entry means the current directory: "/bin:" tries /bin, then ".".
        if (dir.empty()) dir = ".";
        const std::string file = dir + "/" + name;
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

Result<ProgramEnd> run_program(const ProgramRun& run) {
    if (run.argv.empty()) return std::unexpected(error_of("no program to run", EINVAL));
    if (!program_on_path(run.argv.front()))
        return std::unexpected(error_of("cannot run " + run.argv.front(), ENOENT));
    Pipe out, err;
    if (!out.open() || !err.open()) return std::unexpected(last_error("cannot make a pipe"));

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    ::posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    if (!run.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, run.cwd.c_str());
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // Blocked and ignored signals survive exec, so the child gets an empty mask and default
    // handling of these two, whatever this process has set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTTOU);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = run.argv;
    std::vector<std::string> env = environment_for(run);
    std::vector<char*> argv = pointers_to(args);
    std::vector<char*> envp = pointers_to(env);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (spawned != 0) return std::unexpected(error_of("cannot run " + run.argv.front(), spawned));
    // While we held a write end, our reads would never see the end of the stream.
    out.close_write();
    err.close_write();
    ::fcntl(out.read, F_SETFL, O_NONBLOCK);
    ::fcntl(err.read, F_SETFL, O_NONBLOCK);

    // The program's own end decides, not its pipes': a server it leaves behind (tmux) may keep
    // them open long after.
    ProgramEnd end;
    const auto deadline = std::chrono::steady_clock::now() + run.timeout;
    bool out_open = true, err_open = true;
    for (;;) {
        int wait_status = 0;
        const pid_t reaped = ::waitpid(pid, &wait_status, WNOHANG);
        if (reaped == pid) {
            // What was written just before exit may still sit in the pipes; being non-blocking,
            // these reads cannot hang on a descendant that keeps them open.
            if (out_open) drain(out.read, end.out);
            if (err_open) drain(err.read, end.err);
            end.status = status_of(wait_status);
            return end;
        }
        if (reaped < 0 && errno != EINTR) return std::unexpected(last_error("cannot wait for " + run.argv.front()));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::kill(pid, SIGKILL);  // our own unreaped child: the pid cannot name another process
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            return std::unexpected(error_of(run.argv.front() + " did not end in time", ETIMEDOUT));
        }
        // poll skips negative descriptors; a finished pipe left in would report POLLHUP at once
        // each time and turn the wait into a busy loop.
        std::array<pollfd, 2> fds{pollfd{out_open ? out.read : -1, POLLIN, 0},
                                  pollfd{err_open ? err.read : -1, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // A short slice: the end of the program shows only through waitpid.
        ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 20)));
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) out_open = drain(out.read, end.out);
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) err_open = drain(err.read, end.err);
    }
}

Error replace_with_program(const ProgramRun& run) {
    if (run.argv.empty()) return error_of("no program to run", EINVAL);
    // The directory change is made in this process and stays if the exec then fails.
    if (!run.cwd.empty() && ::chdir(run.cwd.c_str()) != 0) return last_error("cannot enter " + run.cwd);
    std::vector<std::string> args = run.argv;
    std::vector<std::string> env = environment_for(run);
    std::vector<char*> argv = pointers_to(args);
    std::vector<char*> envp = pointers_to(env);
    ::execvpe(argv[0], argv.data(), envp.data());
    return last_error("cannot run " + run.argv.front());
}

}  // namespace platform
