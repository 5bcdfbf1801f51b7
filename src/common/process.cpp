#include "common/process.hpp"

#include <signal.h>
#include <sys/types.h>

#include <limits>

namespace common {
namespace {

// kill() reads 0 and negative ids as process groups (-1: every process we may signal),
// so only ids in 1..max pid_t may ever reach it.
bool names_one_process(Pid pid) {
    return pid != 0 && pid <= static_cast<Pid>(std::numeric_limits<pid_t>::max());
}

}  // namespace

bool pid_alive(Pid pid) {
    return names_one_process(pid) && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void terminate_pid(Pid pid) {
    if (!names_one_process(pid)) return;
    (void)::kill(static_cast<pid_t>(pid), SIGKILL);  // no result to give: callers ask pid_alive
}

}  // namespace common
