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
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "baselines.hpp"
#include "platform/handle.hpp"
#include "platform/files.hpp"
#include "bench_home.hpp"
#include "durable_listener.hpp"
#include "harness.hpp"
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

// Starts the built mirl with these arguments, its input from /dev/null and, when `output` is
// given, its output into that descriptor; -1 when it cannot start.
pid_t spawn_mirl(std::initializer_list<std::string_view> arguments, int output = -1) {
    std::vector<std::string> words{MIRL_CLI_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// The home of the wrapped agent, with the agent running; an error text when it cannot start.
std::string ensure_wrapped_agent(fs::path& inbox) {
    const fs::path mirlery = root().use_home("wrapped");
    inbox = mirlery / kAgent / "inbox";
    if (wrapper_pid > 0) return "";
    wrapper_pid = spawn_mirl({"run", kAgent, "--", "sleep", "1000000"});
    if (wrapper_pid < 0) return "cannot start mirl run";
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
    fs::path inbox;
    const bool ready = set_up(state, [&] {
        std::string problem = ensure_wrapped_agent(inbox);
        if (problem.empty()) empty_directory(inbox);
        return problem;
    });
    return ready ? std::optional(inbox) : std::nullopt;
}

// The baseline listener storing into `dir`, made on first use and kept for the run, with the
// directory emptied; null, with the benchmark skipped, when it cannot be had.
DurableListener* durable_baseline(State& state, const fs::path& dir, int threads,
                                  std::unique_ptr<DurableListener>& listener) {
    const bool ready = set_up(state, [&] {
        if (!listener) {
            fs::create_directories(dir);
            listener = std::make_unique<DurableListener>(dir, threads);
        }
        empty_directory(dir);
        return "";
    });
    return ready ? listener.get() : nullptr;
}

// After the batches: every message they sent is in the inbox, or the benchmark is skipped.
void require_every_message(State& state, const fs::path& inbox) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(inbox, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
    if (count != static_cast<std::size_t>(kSends) * state.iterations()) {
        state.SkipWithError("the inbox does not hold every message");
    }
}

void send_wrapped_mirl(State& state) {
    const auto inbox = wrapped_inbox(state);
    if (!inbox) return;
    each_iteration(state, "a send was not sent", [] {
        return send_batch([] {
            const auto outcome = mirl::send_result(kAgent, kSender, kBody);
            return outcome && outcome->status == common::SendStatus::Sent;
        });
    });
    require_every_message(state, *inbox);
}

void send_wrapped_baseline(State& state) {
    static std::unique_ptr<DurableListener> kept;
    const DurableListener* listener =
        durable_baseline(state, root().path() / "durable-baseline", 64, kept);
    if (!listener) return;
    const std::uint64_t before = listener->stored();
    const std::string record = raw::wire_record(kSender, kBody);
    each_iteration(state, "a raw send failed", [&] {
        return send_batch([&] { return raw::send_and_await_close(listener->address(), record); });
    });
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
    each_iteration(state, "a raw send failed", [&] {
        return send_batch([&] { return raw::send_and_await_close(address, record); });
    });
    require_every_message(state, *inbox);
}

// Runs `mirl inbox --json ID` and returns what it printed; empty on failure.
std::string mirl_inbox_json() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return "";
    platform::Handle read_end{ends[0]};
    platform::Handle write_end{ends[1]};
    const pid_t pid = spawn_mirl({"inbox", "--json", kAgent}, write_end.get());
    write_end.reset();  // the end of output is then the child's exit
    if (pid < 0) return "";
    const auto printed = platform::read_to_end(read_end);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || status != 0 || !printed) return "";
    return *printed;
}

// One message sent to the wrapped agent and read back, and acknowledged, by `mirl inbox --json`.
void round_trip_mirl(State& state) {
    const auto inbox = wrapped_inbox(state);
    if (!inbox) return;
    const std::string expected = std::string(R"({"from":")") + kSender + R"(","text":")" + kBody + "\"";
    each_iteration(state, "the message did not come back", [&] {
        const auto sent = mirl::send_result(kAgent, kSender, kBody);
        return sent && sent->status == common::SendStatus::Sent && mirl_inbox_json().starts_with(expected);
    });
}

// The raw record to the baseline listener, then the one file it stored read and removed.
void round_trip_baseline(State& state) {
    static std::unique_ptr<DurableListener> kept;
    const fs::path dir = root().path() / "round-trip-baseline";
    const DurableListener* listener = durable_baseline(state, dir, 4, kept);
    if (!listener) return;
    const std::string record = raw::wire_record(kSender, kBody);
    std::string text;
    each_iteration(state, "the raw message did not come back", [&] {
        bool read = raw::send_and_await_close(listener->address(), record);
        DIR* listing = ::opendir(dir.c_str());
        while (dirent* entry = listing ? ::readdir(listing) : nullptr) {
            if (entry->d_name[0] == '.') continue;
            const std::string file = (dir / entry->d_name).string();
            read = read && raw::read_file(file.c_str(), text) && ::unlink(file.c_str()) == 0;
        }
        if (listing) ::closedir(listing);
        return read && text.find(kBody) != std::string::npos;
    });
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
