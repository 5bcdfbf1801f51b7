#include "integrations/codex_processes.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "common/json.hpp"
#include "common/mirlery.hpp"
#include "platform/process.hpp"

using platform::Pid;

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

std::optional<Pid> flock_holder(const fs::path& file) { return platform::lock_holder(file); }

bool descends_from(Pid pid, Pid ancestor) {
    for (int i = 0; i <= kGenerations && pid > 1; ++i) {
        if (pid == ancestor) return true;
        const auto parent = platform::parent_of(pid);
        if (!parent) return false;
        pid = *parent;
    }
    return false;
}

namespace {

// A daemon as its record names it: the process and the clock tick it started at.
struct DaemonRecord {
    Pid pid;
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
        if (process <= 1 || process > std::numeric_limits<std::int32_t>::max()) continue;
        const auto started = ticks->get<std::uint64_t>();
        if (platform::process_start_ticks(static_cast<Pid>(process)) != started) continue;
        found.push_back({static_cast<Pid>(process), started});
    }
    return found;
}

}  // namespace

std::vector<Pid> codex_daemons(const fs::path& codex_home) {
    std::vector<Pid> found;
    for (const DaemonRecord& record : daemon_records(codex_home)) found.push_back(record.pid);
    return found;
}

bool started_for_an_agent(Pid pid) {
    if (!platform::runs_as_me(pid)) return false;
    const auto environment = platform::environment_of(pid);
    const auto id = variable(environment, "MIRL");
    return variable(environment, "LIVE") == "1" && id && common::is_agent_id(*id);
}

bool codex_home_in_use(const fs::path& codex_home, const std::vector<Pid>& daemons) {
    const Pid self = platform::self_pid();
    for (const Pid pid : platform::all_processes()) {
        if (pid == self || !platform::runs_as_me(pid)) continue;
        const auto args = platform::arguments_of(pid).value_or(std::vector<std::string>{});
        if (args.empty() || fs::path(args[0]).filename() != "codex") continue;
        // The daemons and what they run are not sessions.
        if (std::ranges::find(args, "app-server") != args.end()) continue;
        const auto parent = platform::parent_of(pid);
        if (parent && std::ranges::find(daemons, *parent) != daemons.end()) continue;
        const auto environment = platform::environment_of(pid);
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

std::vector<Pid> end_unused_codex_daemons(const fs::path& codex_home) {
    const std::vector<DaemonRecord> records = daemon_records(codex_home);
    std::vector<Pid> daemons;
    for (const DaemonRecord& record : records) daemons.push_back(record.pid);
    if (records.empty() || codex_home_in_use(codex_home, daemons)) return {};
    std::vector<Pid> asked;
    for (const DaemonRecord& daemon : records) {
        // A daemon started outside any agent is the user's own: it stays.
        if (!started_for_an_agent(daemon.pid)) continue;
        if (platform::signal_if_started_at(daemon.pid, daemon.ticks, platform::Ending::Ask)) {
            asked.push_back(daemon.pid);
        }
    }
    return asked;
}

}  // namespace integrations
