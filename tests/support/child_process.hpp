#pragma once
// Child processes for tests: one that sleeps until it is killed (a real pid to end or probe),
// one that runs a body, and several that start a body at the same moment.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/handle.hpp"

namespace testing_support {

class ChildProcess {
public:
    ChildProcess();  // forks a child that sleeps
    ~ChildProcess();  // kills and reaps it if still there
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // Waits for the child to end and reaps it; true when it died from a signal.
    bool reap();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A forked child running `body`; its exit status is body's result (101 when body throws).
// Ended by its id: the destructor kills and reaps a child still there.
class Forked {
  public:
    explicit Forked(const std::function<int()>& body);
    ~Forked();
    Forked(const Forked&) = delete;
    Forked& operator=(const Forked&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The exit status, 128 + signal for a child that died from a signal, or nullopt when the
    // child was still running after `limit` (it is then killed). The limit only keeps a hung
    // child from hanging the run; it measures nothing.
    std::optional<int> finish(std::chrono::seconds limit);
    // Kills the child and reaps it.
    void end();

  private:
    std::optional<int> reap(int options);

    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A pid that names no process right now (a reaped child's id).
std::uint32_t dead_pid();

// Forks `count` processes that all block on one pipe and start `body(i)` together once the
// parent closes it; returns how many failed or could not be started.
template <typename Body>
int failures_when_run_at_once(int count, Body body) {
    int ends[2];
    if (::pipe(ends) != 0) return count;
    platform::Handle start_read(ends[0]), start_write(ends[1]);
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) break;
        if (pid == 0) {
            start_write.reset();
            char byte;
            (void)::read(start_read.get(), &byte, 1);  // returns once the parent closes its end
            ::_exit(body(i) ? 0 : 1);
        }
        children.push_back(pid);
    }
    start_read.reset();
    start_write.reset();
    int failures = count - static_cast<int>(children.size());
    for (pid_t pid : children) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    return failures;
}

}  // namespace testing_support
