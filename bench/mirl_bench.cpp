// Benchmarks of send_result, list_result, doctor_result and stop_result, each run beside a
// baseline (baselines.hpp) that does the least work the same job needs, in the same binary and
// the same run. After the run a summary gives our real time per iteration over the baseline's.
//
// Everything happens below a temporary root made with mkdtemp and removed at the end: every
// benchmark points VESK_HOME at its own home there before it calls anything.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "agent_bench.hpp"
#include "baselines.hpp"
#include "bench_home.hpp"
#include "drain_bench.hpp"
#include "common/registry.hpp"
#include "harness.hpp"
#include "inbox_wait.hpp"
#include "mirl/doctor.hpp"
#include "mirl/list.hpp"
#include "mirl/send.hpp"
#include "mirl/stop.hpp"
#include "ratio_reporter.hpp"
#include "support/loopback_listener.hpp"
#include "support/temp_home.hpp"

namespace {

using benchmark::State;
using bench::each_iteration;
using bench::fs::path;
using bench::set_up;

constexpr char kSender[] = "bench-sender";
// send trims the body; the baselines are handed the trimmed text straight away.
constexpr char kBody[] = "  hello from the benchmark\n";
constexpr char kMessage[] = "hello from the benchmark";
constexpr char kOfflinePerch[] = "bench-offline";
constexpr char kOnlinePerch[] = "bench-online";
constexpr char kStopPerch[] = "bench-stop";
constexpr int kListSizes[] = {10, 100, 1000};
constexpr int kDoctorPerches = 100;

testing_support::LoopbackListener* current_listener = nullptr;

std::int64_t now_secs() { return static_cast<std::int64_t>(std::time(nullptr)); }

// One send of the benchmark's message to `perch`, and whether it ended as `expected`.
bool send_ends(const char* perch, common::SendStatus expected) {
    const auto outcome = mirl::send_result(perch, kSender, kBody);
    return outcome && outcome->status == expected;
}

bool present_at(const path& p) {
    struct stat info;
    return ::stat(p.c_str(), &info) == 0;
}

// A home whose mirlery holds `count` online perches with one queued message each; made once.
path perch_home(const std::string& name, int count) {
    const path mirlery = bench::root().use_home(name);
    if (!present_at(mirlery / bench::perch_name(count - 1))) {
        for (int i = 0; i < count; ++i) bench::make_online_perch(mirlery, bench::perch_name(i), 1);
    }
    return mirlery;
}

std::vector<std::string> spool_files(const path& mirlery, int count) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) files.push_back(mirlery / bench::perch_name(i) / "spool.db");
    return files;
}

// --- send to an offline perch: registry look-up finds nothing, the message is spooled ------

void send_offline_mirl(State& state) {
    const bool ready = set_up(state, [] {
        const path mirlery = bench::root().use_home("send-offline");
        bench::fs::create_directories(mirlery / kOfflinePerch);
        if (!send_ends(kOfflinePerch, common::SendStatus::Queued)) return "first send not queued";
        if (!present_at(mirlery / kOfflinePerch / "spool.db")) return "first send left no spool";
        return "";
    });
    if (!ready) return;
    each_iteration(state, "send not queued",
                   [] { return send_ends(kOfflinePerch, common::SendStatus::Queued); });
}

// The spool's open, pragmas and schema, the insert, the close.
void send_offline_baseline(State& state) {
    std::string file;
    const bool ready = set_up(state, [&] {
        const path dir = bench::root().path() / "send-offline-baseline" / kOfflinePerch;
        bench::fs::create_directories(dir);
        file = dir / "spool.db";
        return "";
    });
    if (!ready) return;
    each_iteration(state, "raw insert failed", [&] {
        const bench::raw::Db db = bench::raw::open_spool(file.c_str());
        return db && bench::raw::insert_message(db.get(), kSender, kMessage, now_secs());
    });
}

// Not the baseline of the target but the floor of what the behaviour itself asks for: the online
// test (no ready), the perch test, the registry look-up that finds no row (open, pragmas,
// schema, select, close), the spool's insert and the marker.
void send_offline_floor(State& state) {
    path mirlery;
    const bool ready = set_up(state, [&] {
        mirlery = bench::root().use_home("send-offline-floor");
        bench::fs::create_directories(mirlery / kOfflinePerch);
        return "";
    });
    if (!ready) return;
    const std::string perch = mirlery / kOfflinePerch;
    const std::string ready_file = perch + "/ready";
    const std::string spool = perch + "/spool.db";
    const std::string marker = perch + "/.has-messages";
    const std::string registry = mirlery / ".registry";
    each_iteration(state, "raw offline send failed", [&] {
        struct stat meta;
        const bool queueable =
            ::stat(ready_file.c_str(), &meta) != 0 && ::stat(perch.c_str(), &meta) == 0;
        std::string address;
        if (bench::raw::Db db = bench::raw::open_registry(registry.c_str())) {
            address = bench::raw::address_of(db.get(), kOfflinePerch);
        }
        const bench::raw::Db db = bench::raw::open_spool(spool.c_str());
        return queueable && address.empty() && db &&
               bench::raw::insert_message(db.get(), kSender, kMessage, now_secs()) &&
               bench::raw::write_file(marker.c_str(), "");
    });
}

// --- send to an online perch whose registry row names a listener -----------------------------

// The online perch and its registry row naming the listener; made idempotently, since the
// benchmarks that share them may run in any order.
std::string prepare_online_home(path& mirlery) {
    mirlery = bench::root().use_home("send-online");
    bench::make_online_perch(mirlery, kOnlinePerch, 0);
    const auto row = common::registry::upsert(kOnlinePerch, current_listener->address(),
                                              static_cast<platform::Pid>(::getpid()),
                                              "2024-01-01T00:00:00Z", mirlery);
    return row ? "" : "cannot register the listener: " + row.error();
}

void send_online_mirl(State& state) {
    testing_support::LoopbackListener& listener = *current_listener;
    const bool ready = set_up(state, [&]() -> std::string {
        path mirlery;
        if (auto problem = prepare_online_home(mirlery); !problem.empty()) return problem;
        const std::size_t before = listener.accepted();
        if (!send_ends(kOnlinePerch, common::SendStatus::Sent)) return "first send not sent";
        if (!listener.wait_for_connections(before + 1, std::chrono::seconds(2))) {
            return "listener saw no connection";
        }
        if (present_at(mirlery / kOnlinePerch / "spool.db")) return "first send went to the spool";
        return "";
    });
    if (!ready) return;
    each_iteration(state, "send not sent",
                   [] { return send_ends(kOnlinePerch, common::SendStatus::Sent); });
}

// Not the baseline of the target but the floor of what the behaviour itself asks for: the online
// test (a stat of ready, one read of info.json, one liveness test), the registry look-up (open,
// pragmas, schema, select, close) and then the raw delivery.
void send_online_floor(State& state) {
    path mirlery;
    const bool ready = set_up(state, [&] { return prepare_online_home(mirlery); });
    if (!ready) return;
    const std::string perch = mirlery / kOnlinePerch;
    const std::string ready_file = perch + "/ready";
    const std::string info_file = perch + "/info.json";
    const std::string registry = mirlery / ".registry";
    const std::string record = bench::raw::wire_record(kSender, kMessage);
    std::string info;
    each_iteration(state, "raw online send failed", [&] {
        struct stat meta;
        const bool online = ::stat(ready_file.c_str(), &meta) == 0 &&
                            bench::raw::read_file(info_file.c_str(), info) &&
                            ::kill(::getpid(), 0) == 0;
        std::string address;
        if (bench::raw::Db db = bench::raw::open_registry(registry.c_str())) {
            address = bench::raw::address_of(db.get(), kOnlinePerch);
        }
        sockaddr_in socket_address;
        return online && bench::raw::parse_ipv4(address, socket_address) &&
               bench::raw::send_record(socket_address, record);
    });
}

// Connect, write the same record, close.
void send_online_baseline(State& state) {
    sockaddr_in address{};
    if (!bench::raw::parse_ipv4(current_listener->address(), address)) {
        state.SkipWithError("the listener's address does not parse");
        return;
    }
    const std::string record = bench::raw::wire_record(kSender, kMessage);
    each_iteration(state, "raw send failed", [&] { return bench::raw::send_record(address, record); });
}

// --- list ---------------------------------------------------------------------------------

void list_mirl(State& state, int perches) {
    const bool ready = set_up(state, [&] {
        perch_home("list-" + std::to_string(perches), perches);
        const auto first = mirl::list_result(false, false, false);
        if (!first || first->online.size() != static_cast<std::size_t>(perches) ||
            !first->offline.empty()) {
            return "list does not show every perch online";
        }
        for (const auto& perch : first->online) {
            if (perch.pending != 1) return "a perch does not show its one message";
        }
        return "";
    });
    if (!ready) return;
    for (auto _ : state) {
        const auto outcome = mirl::list_result(false, false, false);
        benchmark::DoNotOptimize(outcome);
    }
}

// One spool open (same open, pragmas and schema) and one count per perch.
void list_baseline(State& state, int perches) {
    std::vector<std::string> files;
    const bool ready = set_up(state, [&] {
        files = spool_files(perch_home("list-" + std::to_string(perches), perches), perches);
        return "";
    });
    if (!ready) return;
    each_iteration(state, "raw counts differ from the queued messages", [&] {
        const std::int64_t now = now_secs();
        std::int64_t pending = 0;
        for (const std::string& file : files) {
            const bench::raw::Db db = bench::raw::open_spool(file.c_str());
            if (db) pending += bench::raw::pending_count(db.get(), now);
        }
        return pending == perches;
    });
}

// --- doctor -------------------------------------------------------------------------------

path doctor_home() {
    const path mirlery = perch_home("doctor-" + std::to_string(kDoctorPerches), kDoctorPerches);
    const path home = mirlery.parent_path();
    for (const char* dir : {"status", "psyches/tracked", "pulses", "logs_latest"}) {
        bench::fs::create_directories(home / dir);
    }
    return mirlery;
}

void doctor_mirl(State& state) {
    const bool ready = set_up(state, [] {
        doctor_home();
        const auto first = mirl::doctor_result(false);
        if (first.fail_count != 0) return "the doctor finds a failure in a healthy home";
        return "";
    });
    if (!ready) return;
    for (auto _ : state) {
        const auto outcome = mirl::doctor_result(false);
        benchmark::DoNotOptimize(outcome);
    }
}

// The same six checks with the least work: a stat of each layout entry, one listing of the
// mirlery and of the status directory, no registry (none exists), and per perch a stat of
// ready, one read of info.json (not parsed), one liveness test, and one spool open (same open,
// pragmas and schema) with its two totals queries.
void doctor_baseline(State& state) {
    path mirlery;
    const bool ready = set_up(state, [&] {
        mirlery = doctor_home();
        return "";
    });
    if (!ready) return;
    const path home = mirlery.parent_path();
    const std::string status = home / "status";
    const std::string registry = mirlery / ".registry";
    std::vector<std::string> layout;
    for (const char* entry : {"mirlery", "status", "psyches/tracked", "pulses", "logs_latest"}) {
        layout.push_back(home / entry);
    }
    std::string info;
    each_iteration(state, "raw checks could not list the mirlery or missed a spool", [&] {
        struct stat meta;
        int present = 0;
        for (const std::string& entry : layout) present += ::stat(entry.c_str(), &meta) == 0;
        present += ::stat(registry.c_str(), &meta) == 0;
        if (DIR* dir = ::opendir(status.c_str())) {
            while (::readdir(dir) != nullptr) {
            }
            ::closedir(dir);
        }
        int spools = 0;
        DIR* dir = ::opendir(mirlery.c_str());
        if (dir == nullptr) return false;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_type != DT_DIR || entry->d_name[0] == '.') continue;
            const std::string perch = mirlery / entry->d_name;
            if (::stat((perch + "/ready").c_str(), &meta) == 0 &&
                bench::raw::read_file((perch + "/info.json").c_str(), info)) {
                present += ::kill(::getpid(), 0) == 0;
            }
            const bench::raw::Db db = bench::raw::open_spool((perch + "/spool.db").c_str());
            std::int64_t count = 0;
            std::int64_t length = 0;
            if (db && bench::raw::totals(db.get(), count, length)) ++spools;
        }
        ::closedir(dir);
        benchmark::DoNotOptimize(present);
        return spools == kDoctorPerches;
    });
}

// --- stop of one perch --------------------------------------------------------------------

constexpr char kSessionCache[] = "s1\tbench-stop\ns2\tother-agent\r\ns3\tbench-stopx\n";

// What an agent leaves behind: its markers, two inbox files and its session-cache lines. The
// pid is text, so stop terminates nothing.
void lay_out_stop_perch(const path& mirlery) {
    const path perch = mirlery / kStopPerch;
    bench::fs::create_directories(perch / "inbox");
    bench::write_info(perch, kStopPerch, std::string("not-a-pid"), common::PerchState::Listener);
    for (const char* marker : {"ready", ".idle-ready", ".has-messages"}) {
        testing_support::write_file(perch / marker, "");
    }
    testing_support::write_file(perch / "inbox" / "a.msg", "first");
    testing_support::write_file(perch / "inbox" / "b.msg", "second");
    testing_support::write_file(mirlery / ".session-cache", kSessionCache);
}

void stop_mirl(State& state) {
    path mirlery;
    const bool ready = set_up(state, [&] {
        mirlery = bench::root().use_home("stop");
        lay_out_stop_perch(mirlery);
        const auto first = mirl::stop_result(std::string(kStopPerch), false);
        if (!first || first->stopped != std::vector<std::string>{kStopPerch}) {
            return "stop did not report the perch";
        }
        const path perch = mirlery / kStopPerch;
        if (present_at(perch / "ready") || present_at(perch / "inbox" / "a.msg") ||
            !present_at(perch / "info.json")) {
            return "stop did not clean the perch";
        }
        return "";
    });
    if (!ready) return;
    for (auto _ : state) {
        state.PauseTiming();
        lay_out_stop_perch(mirlery);
        state.ResumeTiming();
        const auto outcome = mirl::stop_result(std::string(kStopPerch), false);
        benchmark::DoNotOptimize(outcome);
    }
}

std::string without_lines_of(const std::string& text, const std::string& id) {
    const std::string pattern = "\t" + id;
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::size_t line_end = end;
        if (end < text.size() && line_end > start && text[line_end - 1] == '\r') --line_end;
        const std::string_view line(text.data() + start, line_end - start);
        if (!line.ends_with(pattern)) {
            kept.append(line);
            kept += '\n';
        }
        start = end + 1;
    }
    return kept;
}

// Read info.json once (not parsed), write poison, rewrite the session cache, remove the four
// markers and the inbox's msg files.
void stop_baseline(State& state) {
    path mirlery;
    const bool ready = set_up(state, [&] {
        mirlery = bench::root().path() / "stop-baseline" / "mirlery";
        lay_out_stop_perch(mirlery);
        return "";
    });
    if (!ready) return;
    const std::string perch = mirlery / kStopPerch;
    const std::string cache = mirlery / ".session-cache";
    const std::string inbox = perch + "/inbox";
    std::string text;
    for (auto _ : state) {
        state.PauseTiming();
        lay_out_stop_perch(mirlery);
        state.ResumeTiming();
        bench::raw::read_file((perch + "/info.json").c_str(), text);
        bench::raw::write_file((perch + "/poison").c_str(), "");
        if (bench::raw::read_file(cache.c_str(), text)) {
            bench::raw::write_file(cache.c_str(), without_lines_of(text, kStopPerch));
        }
        for (const char* marker : {"/ready", "/poison", "/.idle-ready", "/.has-messages"}) {
            ::unlink((perch + marker).c_str());
        }
        if (DIR* dir = ::opendir(inbox.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                if (std::string_view(entry->d_name).ends_with(".msg")) {
                    ::unlinkat(::dirfd(dir), entry->d_name, 0);
                }
            }
            ::closedir(dir);
        }
    }
}

// --- registration and summary -------------------------------------------------------------

std::string list_name(const char* side, int perches) {
    return std::string("list/") + side + "/" + std::to_string(perches);
}

void register_all() {
    const auto add = [](const std::string& name, auto function, benchmark::TimeUnit unit) {
        benchmark::RegisterBenchmark(name.c_str(), function)
            ->UseRealTime()
            ->Unit(unit);
    };
    add("send_offline/mirl", send_offline_mirl, benchmark::kMicrosecond);
    add("send_offline/baseline", send_offline_baseline, benchmark::kMicrosecond);
    add("send_offline/floor", send_offline_floor, benchmark::kMicrosecond);
    add("send_online/mirl", send_online_mirl, benchmark::kMicrosecond);
    add("send_online/baseline", send_online_baseline, benchmark::kMicrosecond);
    add("send_online/floor", send_online_floor, benchmark::kMicrosecond);
    for (const int perches : kListSizes) {
        add(list_name("mirl", perches), [perches](State& state) { list_mirl(state, perches); },
            benchmark::kMillisecond);
        add(list_name("baseline", perches),
            [perches](State& state) { list_baseline(state, perches); }, benchmark::kMillisecond);
    }
    add("doctor/mirl/100", doctor_mirl, benchmark::kMillisecond);
    add("doctor/baseline/100", doctor_baseline, benchmark::kMillisecond);
    add("stop_one/mirl", stop_mirl, benchmark::kMicrosecond);
    add("stop_one/baseline", stop_baseline, benchmark::kMicrosecond);
    bench::register_inbox_wait();
    bench::register_agent_benchmarks();
    bench::register_drain_benchmarks();
}

std::vector<bench::Comparison> comparisons() {
    std::vector<bench::Comparison> all{
        {"send, offline perch", "send_offline/mirl", "send_offline/baseline", 1, "", 1.2},
        {"send, offline, vs floor *", "send_offline/mirl", "send_offline/floor", 1, "", {}},
        {"send, online perch", "send_online/mirl", "send_online/baseline", 1, "", 1.2},
        {"send, online, vs floor *", "send_online/mirl", "send_online/floor", 1, "", {}},
    };
    for (const int perches : kListSizes) {
        all.push_back({"list, " + std::to_string(perches) + " perches", list_name("mirl", perches),
                       list_name("baseline", perches), static_cast<double>(perches), "perch", 1.5});
    }
    all.push_back({"doctor, 100 perches", "doctor/mirl/100", "doctor/baseline/100", 1, "", {}});
    all.push_back({"stop, one perch", "stop_one/mirl", "stop_one/baseline", 1, "", {}});
    all.push_back({"inbox --wait, wake-up", "inbox_wait/mirl", "inbox_wait/baseline", 1, "", {}});
    for (auto& agent : bench::agent_comparisons()) all.push_back(std::move(agent));
    for (auto& drain : bench::drain_comparisons()) all.push_back(std::move(drain));
    return all;
}

// Our cost per perch at each size against the smallest: flat means close to 1.
void print_list_growth(std::ostream& out, const bench::RatioReporter& reporter) {
    const auto smallest = reporter.seconds(list_name("mirl", kListSizes[0]));
    const auto base_smallest = reporter.seconds(list_name("baseline", kListSizes[0]));
    if (!smallest) return;
    out << "list, time per perch against " << kListSizes[0] << " perches:";
    for (const int perches : kListSizes) {
        const auto ours = reporter.seconds(list_name("mirl", perches));
        const auto base = reporter.seconds(list_name("baseline", perches));
        if (!ours) continue;
        char text[96];
        std::snprintf(text, sizeof text, "  %d: %.2fx", perches,
                      (*ours / perches) / (*smallest / kListSizes[0]));
        out << text;
        if (base && base_smallest) {
            std::snprintf(text, sizeof text, " (baseline %.2fx)",
                          (*base / perches) / (*base_smallest / kListSizes[0]));
            out << text;
        }
    }
    out << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    // A shared two-core machine is noisy: thirty short repetitions, interleaved at random so that
    // ours and its baseline meet the same moments, and the median of each. Flags given on the
    // command line come later and win.
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=30", "--benchmark_min_time=0.05",
                              "--benchmark_enable_random_interleaving=true",
                              "--benchmark_display_aggregates_only=true"};
    for (std::string& flag : defaults) args.push_back(flag.data());
    args.insert(args.end(), argv + 1, argv + argc);
    int arg_count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&arg_count, args.data());
    if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return 1;
    try {
        bench::BenchRoot root;
        bench::set_root(&root);
        // From here on VESK_HOME names a home below the root, never the real one.
        root.use_home("idle");
        ::unsetenv("LOCALAPPDATA");
        ::unsetenv("USERPROFILE");
        testing_support::LoopbackListener listener(testing_support::LoopbackListener::Mode::Drain);
        current_listener = &listener;

        register_all();
        bench::RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        bench::stop_wrapped_agent();
        const int missed = bench::print_summary(std::cout, reporter, comparisons());
        std::cout << "* floor: what the behaviour itself asks of that send, written raw: the online "
                     "test, the registry\n  look-up (open, pragmas, schema, select), then the "
                     "delivery or the spool insert and its marker\n";
        print_list_growth(std::cout, reporter);
        if (missed > 0) std::cout << missed << " target(s) missed\n";
        benchmark::Shutdown();
        current_listener = nullptr;
        bench::set_root(nullptr);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "mirl_bench: " << error.what() << '\n';
        return 1;
    }
}
