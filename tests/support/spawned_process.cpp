#include "support/spawned_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace testing_support {
namespace {

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

int status_of(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extra_env,
                               const std::filesystem::path& output,
                               const std::filesystem::path& terminal) {
    // A variable given in extra_env replaces ours: getenv takes the first of two entries, so a
    // HOME passed on as well would aim the command at the real home.
    const auto overridden = [&extra_env](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        return std::ranges::any_of(extra_env, [name](const std::string& e) { return e.starts_with(name); });
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.starts_with("MIRL=") || entry.starts_with("LIVE=") || entry.starts_with("NO_COLOR=")) continue;
        if (overridden(entry)) continue;
        env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers = c_strings(args);
    std::vector<char*> env_pointers = c_strings(env);

    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    platform::Handle command_end{in[0]};
    platform::Handle our_end{in[1]};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (terminal.empty()) {
        posix_spawn_file_actions_adddup2(&actions, command_end.get(), STDIN_FILENO);
        const std::string sink = output.empty() ? "/dev/null" : output.string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, sink.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    } else {
        // A session leader without a terminal acquires the first one it opens.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int error = ::posix_spawn(&pid_, arg_pointers[0], &actions, &attributes, arg_pointers.data(),
                                    env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    command_end.reset();  // only the command keeps its end
    stdin_ = std::move(our_end);
    if (error != 0) {
        pid_ = -1;
        ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(error);
    }
}

SpawnedProcess::~SpawnedProcess() {
    if (pid_ > 0 && !status_) {
        signal(SIGTERM);
        if (!wait_exit(std::chrono::seconds(10))) {
            signal(SIGKILL);
            wait_exit(std::chrono::seconds(10));
        }
    }
    close_stdin();
}

void SpawnedProcess::signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void SpawnedProcess::close_stdin() { stdin_.reset(); }

bool SpawnedProcess::write_stdin(std::string_view bytes) const {
    while (!bytes.empty() && stdin_.valid()) {
        const ssize_t put = ::write(stdin_.get(), bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return bytes.empty();
}

std::optional<int> SpawnedProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            status_ = status_of(status);
            return status_;
        }
        if (ended < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void become_subreaper() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno); }

bool reap_children(std::chrono::milliseconds timeout) {
    return eventually(
        [] {
            int status = 0;
            pid_t ended = 0;
            while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
            }
            return ended < 0 && errno == ECHILD;
        },
        timeout);
}

}  // namespace testing_support
