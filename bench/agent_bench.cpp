#include "agent_bench.hpp"

// The wrapped agent is a real `mirl run` process (the built tool) started once, on first use,
// and ended by main. Each repetition is one batch of sends from several threads: a single send
// costs a few disk flushes, so a batch of a thousand is long enough to time on its own.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "baselines.hpp"
#include "common/fd.hpp"
#include "common/files.hpp"
#include "bench_home.hpp"
#include "durable_listener.hpp"
#include "mirl/send.hpp"

extern char** environ;

namespace bench {
namespace {

using benchmark::State;

constexpr char kAgent[] = "bench-agent";
constexpr char kSender[] = "bench-sender";
constexpr char kBody[] = "hello from the benchmark";
constexpr int kThreads = 4;
constexpr int kSends = 1000;
constexpr int kRepetitions = 5;

pid_t wrapper_pid = -1;

// Removes every file of a directory, so that each batch starts from an empty inbox.
void empty_directory(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove(entry.path(), ec);
}

// The home of the wrapped agent, with the agent running; an error text when it cannot start.
std::string ensure_wrapped_agent(fs::path& inbox) {
    const fs::path mirlery = root().use_home("wrapped");
    inbox = mirlery / kAgent / "inbox";
    if (wrapper_pid > 0) return "";
    std::string binary = MIRL_CLI_PATH;
    std::string run = "run";
    std::string id = kAgent;
    std::string dashes = "--";
    std::string sleep = "sleep";
    std::string forever = "1000000";
    char* argv[] = {binary.data(), run.data(), id.data(), dashes.data(), sleep.data(), forever.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int error = ::posix_spawn(&wrapper_pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        wrapper_pid = -1;
        return "cannot start mirl run";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat status;
    while (::stat((mirlery / kAgent / "ready").c_str(), &status) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return "the wrapped agent never became ready";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
}

// Runs `send` kSends times spread over kThreads threads; false when any call failed.
template <class Send>
bool send_batch(Send send) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kSends / kThreads && ok.load(); ++i) {
                if (!send()) ok = false;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    return ok.load();
}

// The set-up of every benchmark on the wrapped agent: the agent running, its inbox empty and
// the disk quiet. Nullopt, with the benchmark skipped, when the agent cannot be had.
std::optional<fs::path> wrapped_inbox(State& state) {
    ::sync();
    fs::path inbox;
    if (const std::string problem = ensure_wrapped_agent(inbox); !problem.empty()) {
        state.SkipWithError(problem.c_str());
        return std::nullopt;
    }
    empty_directory(inbox);
    return inbox;
}

std::size_t file_count(const fs::path& dir) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
    return count;
}

void send_wrapped_mirl(State& state) {
    const auto inbox = wrapped_inbox(state);
    if (!inbox) return;
    for (auto _ : state) {
        const bool sent = send_batch([] {
            const auto outcome = mirl::send_result(kAgent, kSender, kBody);
            return outcome && outcome->status == common::SendStatus::Sent;
        });
        if (!sent) {
            state.SkipWithError("a send was not sent");
            break;
        }
    }
    if (file_count(*inbox) != static_cast<std::size_t>(kSends) * state.iterations()) {
        state.SkipWithError("the inbox does not hold every message");
    }
}

void send_wrapped_baseline(State& state) {
    ::sync();
    static std::unique_ptr<DurableListener> listener;
    const fs::path dir = root().path() / "durable-baseline";
    if (!listener) {
        fs::create_directories(dir);
        listener = std::make_unique<DurableListener>(dir, 64);
    }
    empty_directory(dir);
    const std::uint64_t before = listener->stored();
    const std::string record = raw::wire_record(kSender, kBody);
    for (auto _ : state) {
        if (!send_batch([&] { return raw::send_and_await_close(listener->address(), record); })) {
            state.SkipWithError("a raw send failed");
            break;
        }
    }
    if (listener->stored() - before != static_cast<std::uint64_t>(kSends) * state.iterations()) {
        state.SkipWithError("the baseline did not store every record");
    }
}

// The same batch written raw (connect, write, shut down, wait for the close) to the wrapped
// agent: what the wrapper costs, without what send_result adds on the sender's side.
void send_wrapped_raw_sender(State& state) {
    const auto inbox = wrapped_inbox(state);
    if (!inbox) return;
    sockaddr_in address{};
    const raw::Db registry = raw::open_registry((inbox->parent_path().parent_path() / ".registry").c_str());
    if (!registry || !raw::parse_ipv4(raw::address_of(registry.get(), kAgent), address)) {
        state.SkipWithError("the wrapped agent has no usable registry row");
        return;
    }
    const std::string record = raw::wire_record(kSender, kBody);
    for (auto _ : state) {
        if (!send_batch([&] { return raw::send_and_await_close(address, record); })) {
            state.SkipWithError("a raw send failed");
            break;
        }
    }
    if (file_count(*inbox) != static_cast<std::size_t>(kSends) * state.iterations()) {
        state.SkipWithError("the inbox does not hold every message");
    }
}

// Runs `mirl inbox --json ID` and returns what it printed; empty on failure.
std::string mirl_inbox_json() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return "";
    common::Fd read_end{ends[0]};
    common::Fd write_end{ends[1]};
    std::string binary = MIRL_CLI_PATH;
    std::string inbox = "inbox";
    std::string json = "--json";
    std::string id = kAgent;
    char* argv[] = {binary.data(), inbox.data(), json.data(), id.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    write_end.reset();  // the end of output is then the child's exit
    if (error != 0) return "";
    const auto printed = common::read_to_end(read_end.get());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || status != 0 || !printed) return "";
    return *printed;
}

// One message sent to the wrapped agent and read back, and acknowledged, by `mirl inbox --json`.
void round_trip_mirl(State& state) {
    const auto inbox = wrapped_inbox(state);
    if (!inbox) return;
    const std::string expected = std::string(R"({"from":")") + kSender + R"(","text":")" + kBody + "\"";
    for (auto _ : state) {
        const auto sent = mirl::send_result(kAgent, kSender, kBody);
        if (!sent || sent->status != common::SendStatus::Sent || !mirl_inbox_json().starts_with(expected)) {
            state.SkipWithError("the message did not come back");
            break;
        }
    }
}

// The raw record to the baseline listener, then the one file it stored read and removed.
void round_trip_baseline(State& state) {
    ::sync();
    const fs::path dir = root().path() / "round-trip-baseline";
    static std::unique_ptr<DurableListener> listener;
    if (!listener) {
        fs::create_directories(dir);
        listener = std::make_unique<DurableListener>(dir, 4);
    }
    empty_directory(dir);
    const std::string record = raw::wire_record(kSender, kBody);
    std::string text;
    for (auto _ : state) {
        bool read = raw::send_and_await_close(listener->address(), record);
        DIR* listing = ::opendir(dir.c_str());
        while (dirent* entry = listing ? ::readdir(listing) : nullptr) {
            if (entry->d_name[0] == '.') continue;
            const std::string file = (dir / entry->d_name).string();
            read = read && raw::read_file(file.c_str(), text) && ::unlink(file.c_str()) == 0;
        }
        if (listing) ::closedir(listing);
        if (!read || text.find(kBody) == std::string::npos) {
            state.SkipWithError("the raw message did not come back");
            break;
        }
    }
}

}  // namespace

void register_agent_benchmarks() {
    using Function = void (*)(State&);
    const std::pair<const char*, Function> benchmarks[] = {
        {"send_wrapped/mirl", send_wrapped_mirl},
        {"send_wrapped/raw_sender", send_wrapped_raw_sender},
        {"send_wrapped/baseline", send_wrapped_baseline}};
    for (const auto& [name, function] : benchmarks) {
        benchmark::RegisterBenchmark(name, function)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(kRepetitions);
    }
    benchmark::RegisterBenchmark("round_trip/mirl", round_trip_mirl)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("round_trip/baseline", round_trip_baseline)->UseRealTime()->Unit(benchmark::kMillisecond);
}

std::vector<Comparison> agent_comparisons() {
    return {{"send x1000, wrapped agent", "send_wrapped/mirl", "send_wrapped/baseline", 1, "", 1.5},
            {"  raw sender, wrapped", "send_wrapped/raw_sender", "send_wrapped/baseline", 1, "", {}},
            {"send + inbox --json", "round_trip/mirl", "round_trip/baseline", 1, "", {}}};
}

void stop_wrapped_agent() {
    if (wrapper_pid <= 0) return;
    ::kill(wrapper_pid, SIGTERM);
    int status = 0;
    ::waitpid(wrapper_pid, &status, 0);
    wrapper_pid = -1;
}

}  // namespace bench
