/*
 * Forks children for tests and collects them with waitpid. Both classes keep a reaped_ flag beside
 * the pid: once a child is reaped the kernel may give its pid to another process, so the
 * destructors signal only while the flag is unset. The child's side never returns from a
 * constructor.
 */
#include "support/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace testing_support {

ChildProcess::ChildProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
        for (;;) ::pause();
        ::_exit(0);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        reap();
    }
}

bool ChildProcess::reap() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFSIGNALED(status);
}

Forked::Forked(const std::function<int()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) {
        int status = 100;
        try {
            status = body();
        } catch (...) {
            status = 101;
        }
        ::_exit(status);  // never back into the test runner
    }
}

Forked::~Forked() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
}

std::optional<int> Forked::finish(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto status = reap(WNOHANG)) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    reap(0);
    return std::nullopt;
}

void Forked::end() {
    ::kill(pid_, SIGKILL);
    reap(0);
}

std::optional<int> Forked::reap(int options) {
    if (reaped_) return std::nullopt;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, options);
    } while (got < 0 && errno == EINTR);
    // With WNOHANG, waitpid returns 0 while the child still runs; that is not pid_, so finish()
    // gets nullopt and polls again after 10 ms.
    if (got != pid_) return std::nullopt;
    reaped_ = true;
    // A child ended by SIGKILL (9) gives 128 + 9 = 137; a body that returned 3 gives 3.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::uint32_t dead_pid() {
    ChildProcess child;
    std::uint32_t pid = child.pid();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    child.reap();
    return pid;
}

}  // namespace testing_support
