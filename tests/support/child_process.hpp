#pragma once
// A child process that sleeps until it is killed, for tests that end or probe a real pid.

#include <sys/types.h>

#include <cstdint>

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

// A pid that names no process right now (a reaped child's id).
std::uint32_t dead_pid();

}  // namespace testing_support
