#include "common/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "platform/handle.hpp"
#include "platform/files.hpp"

namespace common {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// A file's modification time comes from the kernel's coarse clock, which may lag the moment
// of writing by a tick, while a start time is cut down to a tick of /proc: a process started
// just before its record was written may look a little younger than the record. A process
// that merely took a freed id cannot start within this allowance of the record, since the
// recorded process had to end first and the id come round again.
constexpr auto kClockAllowance = std::chrono::milliseconds(50);

// kill() reads 0 and negative ids as process groups (-1: every process we may signal),
// so only ids in 1..max pid_t may ever reach it.
bool names_one_process(Pid pid) {
    return pid != 0 && pid <= static_cast<Pid>(std::numeric_limits<pid_t>::max());
}

nanoseconds clock_now(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

// Field 22 of /proc/PID/stat: clock ticks from boot to the process's start. The command name
// (field 2) may hold blanks and parentheses, so the fields are counted after its last ')'.
std::optional<std::uint64_t> start_ticks(Pid pid) {
    const auto stat = platform::read_regular_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    const auto paren = stat->rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(paren + 1);
    for (int field = 3; field <= 22; ++field) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const auto end = std::min(rest.find(' '), rest.size());
        if (field == 22) {
            std::uint64_t ticks = 0;
            const auto [at, error] = std::from_chars(rest.data(), rest.data() + end, ticks);
            if (error != std::errc() || at != rest.data() + end || end == 0) return std::nullopt;
            return ticks;
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

// Field 3 of /proc/PID/stat: R, S, D, Z (exited, not yet reaped), X (being removed), ...
std::optional<char> process_state(Pid pid) {
    const auto stat = platform::read_regular_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    const auto paren = stat->rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat->size()) return std::nullopt;
    return (*stat)[paren + 2];
}

// Through syscall(): glibc 2.36 declares its wrappers without C linkage.
platform::Handle pidfd_open(Pid pid) { return platform::Handle(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0))); }
bool pidfd_send_signal(const platform::Handle& handle, int sig) {
    return ::syscall(SYS_pidfd_send_signal, handle.get(), sig, nullptr, 0) == 0;
}

bool has_ended(const platform::Handle& handle) {
    pollfd entry{handle.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) != 0;  // readable once it has ended; a failed poll proves nothing, so counts as ended
}

}  // namespace

bool pid_alive(Pid pid) {
    if (!names_one_process(pid) || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    // A zombie still answers kill() until its parent reaps it, which may take seconds or never
    // happen; it has exited all the same. A state that cannot be read (the process ended in
    // between) is no sign of life either.
    const auto state = process_state(pid);
    return state && *state != 'Z' && *state != 'X';
}

void terminate_pid(Pid pid) {
    if (!names_one_process(pid)) return;
    (void)::kill(static_cast<pid_t>(pid), SIGKILL);  // no result to give: callers ask pid_alive
}

std::optional<system_clock::time_point> process_start_time(Pid pid) {
    if (!names_one_process(pid)) return std::nullopt;
    const auto ticks = start_ticks(pid);
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (!ticks || per_second <= 0) return std::nullopt;
    // Start times count from boot; the wall clock's distance from that count is taken now.
    // A wall clock set back since the record was written makes a process look older than it
    // is, one set forward younger (and then it is left alone).
    const nanoseconds since_boot(static_cast<std::int64_t>(*ticks % per_second) * 1'000'000'000 / per_second +
                                 static_cast<std::int64_t>(*ticks / per_second) * 1'000'000'000);
    const nanoseconds boot_on_wall_clock = clock_now(CLOCK_REALTIME) - clock_now(CLOCK_BOOTTIME);
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(boot_on_wall_clock + since_boot));
}

std::optional<std::uint64_t> process_start_ticks(Pid pid) {
    return names_one_process(pid) ? start_ticks(pid) : std::nullopt;
}

bool signal_if_started_at(Pid pid, std::uint64_t ticks, Ending how) {
    if (!names_one_process(pid)) return false;
    // As below: the handle pins the process the start is read of.
    const platform::Handle handle = pidfd_open(pid);
    if (!handle.valid() || start_ticks(pid) != ticks || has_ended(handle)) return false;
    return pidfd_send_signal(handle, how == Ending::Ask ? SIGTERM : SIGKILL);
}

bool signal_if_started_by(Pid pid, system_clock::time_point written, Ending how) {
    if (!names_one_process(pid)) return false;
    // The handle pins the process: as long as it has not ended, the id is still its own, so
    // the start time read after opening the handle is the start time of the process it holds.
    const platform::Handle handle = pidfd_open(pid);
    if (!handle.valid()) return false;
    const auto started = process_start_time(pid);
    if (!started || has_ended(handle) || *started > written + kClockAllowance) return false;
    const int sig = how == Ending::Ask ? SIGTERM : SIGKILL;
    return pidfd_send_signal(handle, sig);
}

}  // namespace common
