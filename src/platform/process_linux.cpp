#include "platform/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/handle.hpp"
#include "platform/files.hpp"

extern char** environ;

namespace platform {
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

std::string proc_path(Pid pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// NUL-separated words (argv, environ).
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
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

Handle end_of(Pid pid) { return names_one_process(pid) ? pidfd_open(pid) : Handle(); }

Pid self_pid() { return static_cast<Pid>(::getpid()); }

Pid parent_pid() { return static_cast<Pid>(::getppid()); }

std::optional<Pid> parent_of(Pid pid) {
    if (!names_one_process(pid)) return std::nullopt;
    // Field 4 of /proc/PID/stat, after the state; counted after the command name's last ')'.
    const auto stat = platform::read_regular_file(proc_path(pid, "stat"));
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(close + 1));
    std::string state, parent;
    if (!(rest >> state >> parent)) return std::nullopt;
    const auto found = number<Pid>(parent);
    if (!found || *found > static_cast<Pid>(std::numeric_limits<pid_t>::max())) return std::nullopt;
    return found;
}

std::optional<std::vector<std::string>> arguments_of(Pid pid) {
    if (!names_one_process(pid)) return std::nullopt;
    const auto text = platform::read_regular_file(proc_path(pid, "cmdline"));
    if (!text) return std::nullopt;
    return words_of(*text);
}

std::vector<std::string> environment_of(Pid pid) {
    if (!names_one_process(pid)) return {};
    return words_of(platform::read_regular_file(proc_path(pid, "environ")).value_or(""));
}

std::vector<std::string> own_environment() {
    std::vector<std::string> words;
    for (char** entry = environ; *entry != nullptr; ++entry) words.emplace_back(*entry);
    return words;
}

void set_variable(const std::string& name, const std::string& value) { (void)::setenv(name.c_str(), value.c_str(), 1); }

void remove_variable(const std::string& name) { (void)::unsetenv(name.c_str()); }

bool runs_as_me(Pid pid) {
    if (!names_one_process(pid)) return false;
    struct stat status {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &status) == 0 && status.st_uid == ::getuid();
}

std::vector<Pid> all_processes() {
    std::vector<Pid> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto pid = number<Pid>(entry.path().filename().string());
        if (pid && names_one_process(*pid)) found.push_back(*pid);
    }
    return found;
}

std::optional<Pid> lock_holder(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    // "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE START END", device numbers in hex.
    std::istringstream locks(platform::read_regular_file("/proc/locks").value_or(""));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string index, kind, advisory, mode, pid, where;
        if (!(fields >> index >> kind)) continue;
        if (kind == "->") continue;  // a waiter, not a holder
        if (!(fields >> advisory >> mode >> pid >> where) || kind != "FLOCK") continue;
        const auto first = where.find(':');
        const auto second = where.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        unsigned major_number = 0, minor_number = 0;
        std::from_chars(where.data(), where.data() + first, major_number, 16);
        std::from_chars(where.data() + first + 1, where.data() + second, minor_number, 16);
        const auto inode = number<unsigned long long>(std::string_view(where).substr(second + 1));
        if (!inode || *inode != status.st_ino || major_number != major(status.st_dev) ||
            minor_number != minor(status.st_dev))
            continue;
        const auto holder = number<Pid>(pid);
        if (!holder || !names_one_process(*holder)) return std::nullopt;
        return holder;
    }
    return std::nullopt;
}

Result<std::filesystem::path> self_executable() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(error_of("cannot find this program's own path", ec.value()));
    return self;
}

}  // namespace platform
