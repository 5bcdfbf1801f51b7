#include "support/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

std::uint32_t dead_pid() {
    ChildProcess child;
    std::uint32_t pid = child.pid();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    child.reap();
    return pid;
}

}  // namespace testing_support
