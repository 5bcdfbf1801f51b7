#include "inbox_wait.hpp"

// Each iteration starts a reader that waits on an empty inbox, gives it a moment to reach its
// wait, then renames a finished message in. The time measured runs from just before the rename
// to the moment the reader has the message in hand, so thread start-up and the pause are left
// out; what remains is the wake-up, the listing and the read.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "mirl/inbox.hpp"
#include "bench_home.hpp"
#include "common/protocol.hpp"
#include "harness.hpp"
#include "support/temp_home.hpp"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using benchmark::State;

constexpr char kPerch[] = "bench-inbox";
constexpr auto kSettle = std::chrono::milliseconds(5);

// Measures one arrival: `reader` blocks until the message is there and returns the moment it
// holds it, or the clock's epoch when it failed.
bool measure(State& state, const fs::path& inbox, const std::function<Clock::time_point()>& reader) {
    const std::string message = common::frame_message("bench-sender", "wake up");
    testing_support::write_file(inbox / ".next.tmp", message);
    Clock::time_point got{};
    std::thread waiting([&] { got = reader(); });
    std::this_thread::sleep_for(kSettle);
    const Clock::time_point sent = Clock::now();
    const bool renamed = std::rename((inbox / ".next.tmp").c_str(), (inbox / "1.msg").c_str()) == 0;
    waiting.join();
    if (!renamed || got == Clock::time_point{}) return false;
    state.SetIterationTime(std::chrono::duration<double>(got - sent).count());
    ::unlink((inbox / "1.msg").c_str());  // the baseline leaves it; ours has removed it already
    return true;
}

// The empty inbox both readers wait on; nullopt, with the benchmark skipped, when it cannot be
// made.
std::optional<fs::path> empty_inbox(State& state, const std::function<fs::path()>& place) {
    fs::path inbox;
    const bool ready = set_up(state, [&] {
        inbox = place();
        fs::create_directories(inbox);
        return "";
    });
    return ready ? std::optional(inbox) : std::nullopt;
}

void inbox_wait_mirl(State& state) {
    const auto inbox = empty_inbox(state, [] { return root().use_home("inbox-wait") / kPerch / "inbox"; });
    if (!inbox) return;
    const auto reader = [] {
        Clock::time_point got{};
        const auto shown = mirl::read_inbox(kPerch, {.wait = std::chrono::seconds(10)},
                                             [&got](const inbox::InboxMessage&) {
                                                 got = Clock::now();
                                                 return true;
                                             });
        return shown && *shown == 1 ? got : Clock::time_point{};
    };
    each_iteration(state, "the reader did not return with the message",
                   [&] { return measure(state, *inbox, reader); });
}

// The message's name when the directory holds one.
std::string find_message(const fs::path& inbox) {
    std::string name;
    if (DIR* dir = ::opendir(inbox.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (std::string_view(entry->d_name).ends_with(".msg")) name = entry->d_name;
        }
        ::closedir(dir);
    }
    return name;
}

// The same order as ours, with the least work: one inotify watch for renames into the
// directory, one listing, then (when it was empty) one poll and a second listing, one read.
Clock::time_point raw_reader(const fs::path& inbox) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0) return {};
    Clock::time_point got{};
    if (::inotify_add_watch(watch, inbox.c_str(), IN_MOVED_TO) >= 0) {
        std::string name = find_message(inbox);
        pollfd ready{watch, POLLIN, 0};
        alignas(inotify_event) std::array<char, 4096> events;
        if (name.empty() && ::poll(&ready, 1, 10000) == 1 && ::read(watch, events.data(), events.size()) > 0) {
            name = find_message(inbox);
        }
        const int file = name.empty() ? -1 : ::open((inbox / name).c_str(), O_RDONLY | O_CLOEXEC);
        std::array<char, 4096> content;
        if (file >= 0 && ::read(file, content.data(), content.size()) > 0) got = Clock::now();
        if (file >= 0) ::close(file);
    }
    ::close(watch);
    return got;
}

void inbox_wait_baseline(State& state) {
    const auto inbox = empty_inbox(state, [] { return root().path() / "inbox-wait-baseline" / "inbox"; });
    if (!inbox) return;
    each_iteration(state, "the raw reader did not return with the message",
                   [&] { return measure(state, *inbox, [&] { return raw_reader(*inbox); }); });
}

}  // namespace

void register_inbox_wait() {
    // Each iteration also pauses for the reader to settle: a fixed count keeps the run short.
    for (const auto& [name, function] : {std::pair{"inbox_wait/mirl", &inbox_wait_mirl},
                                         std::pair{"inbox_wait/baseline", &inbox_wait_baseline}}) {
        benchmark::RegisterBenchmark(name, function)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace bench
