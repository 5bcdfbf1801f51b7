#include "integrations/codex_processes.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "common/json.hpp"
#include "common/mirlery.hpp"
#include "common/process.hpp"

namespace integrations {
namespace {

namespace fs = std::filesystem;

// Generations looked up from a thread lock's holder to the wrapper's command: codex itself,
// or a helper of its own.
constexpr int kGenerations = 4;
// The daemon's records: the app-server and the loop that keeps it up to date.
constexpr const char* kDaemonRecords[] = {"daemon.pid", "daemon-updater.pid"};
// A pid record is small; anything larger is not Codex's.
constexpr std::size_t kLargestRecord = 4096;

std::string proc_file(pid_t pid, const char* name) {
    return platform::read_regular_file("/proc/" + std::to_string(pid) + "/" + name).value_or("");
}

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

// The fields of /proc/PID/stat after the command name: [0] is the state, [1] the parent.
std::vector<std::string> stat_fields(pid_t pid) {
    const std::string line = proc_file(pid, "stat");
    const auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(line.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<pid_t> parent_of(pid_t pid) {
    const auto fields = stat_fields(pid);
    return fields.size() > 1 ? number<pid_t>(fields[1]) : std::nullopt;
}

std::optional<std::string> variable(const std::vector<std::string>& environment, std::string_view name) {
    for (const std::string& entry : environment)
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

bool same_place(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

fs::path codex_home_dir() {
    const char* set = std::getenv("CODEX_HOME");
    if (set != nullptr && *set != '\0') return set;
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "") / ".codex";
}

std::optional<pid_t> flock_holder(const fs::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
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
        return number<pid_t>(pid);
    }
    return std::nullopt;
}

bool descends_from(pid_t pid, pid_t ancestor) {
    for (int i = 0; i <= kGenerations && pid > 1; ++i) {
        if (pid == ancestor) return true;
        const auto parent = parent_of(pid);
        if (!parent) return false;
        pid = *parent;
    }
    return false;
}

namespace {

// A daemon as its record names it: the process and the clock tick it started at.
struct DaemonRecord {
    pid_t pid;
    std::uint64_t ticks;
};

// The records whose process still runs: one left by a daemon that ended may name anybody's
// process by now.
std::vector<DaemonRecord> daemon_records(const fs::path& codex_home) {
    std::vector<DaemonRecord> found;
    for (const char* name : kDaemonRecords) {
        const auto text = platform::read_regular_file(codex_home / "app-server-daemon" / name, /*follow_links=*/false);
        if (!text || text->size() > kLargestRecord) continue;
        const auto record = common::parse_json(*text, 8);
        if (!record || !record->is_object()) continue;
        const auto pid = record->find("pid");
        const auto identity = record->find("processIdentity");
        if (pid == record->end() || !pid->is_number_integer() || identity == record->end() || !identity->is_object())
            continue;
        const auto ticks = identity->find("startTicks");
        if (ticks == identity->end() || !ticks->is_number_unsigned()) continue;
        const auto process = pid->get<long long>();
        if (process <= 1 || process > std::numeric_limits<pid_t>::max()) continue;
        const auto started = ticks->get<std::uint64_t>();
        if (common::process_start_ticks(static_cast<common::Pid>(process)) != started) continue;
        found.push_back({static_cast<pid_t>(process), started});
    }
    return found;
}

}  // namespace

std::vector<pid_t> codex_daemons(const fs::path& codex_home) {
    std::vector<pid_t> found;
    for (const DaemonRecord& record : daemon_records(codex_home)) found.push_back(record.pid);
    return found;
}

bool started_for_an_agent(pid_t pid) {
    struct stat status {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &status) != 0 || status.st_uid != ::getuid()) return false;
    const auto environment = words_of(proc_file(pid, "environ"));
    const auto id = variable(environment, "MIRL");
    return variable(environment, "LIVE") == "1" && id && common::is_agent_id(*id);
}

bool codex_home_in_use(const fs::path& codex_home, const std::vector<pid_t>& daemons) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto pid = number<pid_t>(entry.path().filename().string());
        if (!pid || *pid == ::getpid()) continue;
        struct stat status {};
        if (::stat(entry.path().c_str(), &status) != 0 || status.st_uid != ::getuid()) continue;
        const auto args = words_of(proc_file(*pid, "cmdline"));
        if (args.empty() || fs::path(args[0]).filename() != "codex") continue;
        // The daemons and what they run are not sessions.
        if (std::ranges::find(args, "app-server") != args.end()) continue;
        const auto parent = parent_of(*pid);
        if (parent && std::ranges::find(daemons, *parent) != daemons.end()) continue;
        const auto environment = words_of(proc_file(*pid, "environ"));
        fs::path home;
        if (const auto set = variable(environment, "CODEX_HOME"); set && !set->empty()) {
            home = *set;
        } else if (const auto user = variable(environment, "HOME")) {
            home = fs::path(*user) / ".codex";
        }
        // A session whose environment cannot be read may be anybody's: it counts.
        if (home.empty() || same_place(home, codex_home)) return true;
    }
    return false;
}

std::vector<pid_t> end_unused_codex_daemons(const fs::path& codex_home) {
    const std::vector<DaemonRecord> records = daemon_records(codex_home);
    std::vector<pid_t> daemons;
    for (const DaemonRecord& record : records) daemons.push_back(record.pid);
    if (records.empty() || codex_home_in_use(codex_home, daemons)) return {};
    std::vector<pid_t> asked;
    for (const DaemonRecord& daemon : records) {
        // A daemon started outside any agent is the user's own: it stays.
        if (!started_for_an_agent(daemon.pid)) continue;
        if (common::signal_if_started_at(static_cast<common::Pid>(daemon.pid), daemon.ticks, common::Ending::Ask)) {
            asked.push_back(daemon.pid);
        }
    }
    return asked;
}

}  // namespace integrations
