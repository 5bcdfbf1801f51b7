// The agent's listener on loopback: what it stores, what it resets, how long a sender may take
// and how much memory large records cost. Most tests run a listener in this process; the
// memory test measures a real wrapper, whose peak nothing else in it inflates.

#include "inbox/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.hpp"
#include "platform/wait.hpp"
#include "platform/wake.hpp"
#include "common/loopback.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "support/loopback_listener.hpp"
#include "support/sockets.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing_support::read_file;
using testing_support::record_of;

namespace {

// Every entry of an inbox by name, with its content.
std::map<std::string, std::string> entries_of(const fs::path& inbox) {
    std::map<std::string, std::string> entries;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(inbox, ec)) {
        entries[entry.path().filename().string()] = read_file(entry.path());
    }
    return entries;
}

class ListenerTest : public testing_support::TempHome {
protected:
    static constexpr std::uint32_t kWrapperPid = 4242;

    // Serves a listener for perch "bob" from a thread of its own, as the wrapper's loop does.
    void start(inbox::RecordLimits limits = {}, inbox::GroupFlush::Sync sync = inbox::sync_directory) {
        perch_ = make_perch("bob");
        auto opened = inbox::Listener::open(perch_, kWrapperPid, limits, std::move(sync));
        ASSERT_TRUE(opened) << opened.error();
        listener_ = std::move(*opened);
        auto stop = platform::Wake::create();
        ASSERT_TRUE(stop) << stop.error().text;
        stop_.emplace(std::move(*stop));
        loop_ = std::thread([this] {
            for (;;) {
                const auto ready = platform::wait_ready({&listener_->handle(), &stop_->handle()},
                                                        std::chrono::steady_clock::now() + std::chrono::seconds(1));
                if (!ready || (*ready)[1]) return;
                if ((*ready)[0]) listener_->accept_pending();
            }
        });
    }
    void TearDown() override {
        if (loop_.joinable()) {
            stop_->wake();
            loop_.join();
        }
        listener_.reset();
        TempHome::TearDown();
    }

    // Offers `bytes` on a connection of their own: true when the listener took them, that is,
    // closed cleanly once they were stored.
    bool offer(const std::string& bytes, std::size_t pieces = 1, std::chrono::milliseconds gap = 0ms) const {
        return testing_support::offer(testing_support::loopback_address(listener_->port()), bytes, pieces, gap);
    }

    std::map<std::string, std::string> inbox() const { return entries_of(perch_ / "inbox"); }

    fs::path perch_;
    std::unique_ptr<inbox::Listener> listener_;
    std::optional<platform::Wake> stop_;
    std::thread loop_;
};

TEST_F(ListenerTest, StoresARecordUnderItsArrivalNameAndNothingElse) {
    start();
    const std::string framed = "__REPLY_TO__:alice\ncaf\xC3\xA9\tthere\n";
    ASSERT_TRUE(offer(record_of(framed), 3, 20ms));
    const auto stored = inbox();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(std::regex_match(stored.begin()->first, std::regex(R"(\d{20}-0000004242-\d{10}\.msg)")))
        << stored.begin()->first;
    EXPECT_EQ(stored.begin()->second, framed);
}

TEST_F(ListenerTest, RecordsSendCouldNeverWriteAreResetAndLeaveNothing) {
    start();
    // Large enough that the listener has written much of it to its temporary file before
    // the fault at its end shows.
    const std::string long_text(1 << 20, 'a');
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty text", record_of("__REPLY_TO__:alice\n\n")},
        {"a MiB of white space", record_of(std::string(1 << 20, ' ') + "\n")},
        {"no text at all", record_of("")},
        {"NUL byte", record_of("a\0b\n"s)},
        {"invalid UTF-8", record_of("caf\xC3(\n")},
        {"sender id with a control character", record_of("__REPLY_TO__:al\x1bice\nhi\n")},
        {"reply-to line that never ends", record_of("__REPLY_TO__:alice")},
        {"fault after a MiB", record_of(long_text + "\xFF\n")},
        {"bytes after the record", record_of("hi\n") + "X"},
        {"ends inside the text", record_of(long_text).substr(0, 4 + (1 << 19))},
        {"length above 64 MiB", record_of("hi\n").replace(0, 4, "\x04\x00\x00\x01"s)},
    };
    for (const auto& c : cases) EXPECT_FALSE(offer(c.bytes, 2, 10ms)) << c.name;
    EXPECT_TRUE(inbox().empty()) << "no message and no temporary file is left";

    ASSERT_TRUE(offer(record_of(long_text + "\n"), 2, 10ms));
    const auto stored = inbox();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored.begin()->second == long_text + "\n");
}

TEST_F(ListenerTest, EveryRecordHasABoundedTimeHoweverSteadilyItTrickles) {
    // 300 ms for any record, plus a second for every 4 KiB it announces.
    start({.base = 300ms, .floor_rate = 4096});
    // Never silent for more than 100 ms, yet done only after a second: past its 303 ms.
    bool trickle_taken = true;
    std::thread trickler([&] { trickle_taken = offer(record_of("hello there\n"), 16, 100ms); });
    // 16 KiB in 0.8 s is well within its 4.3 s.
    const std::string steady_text(16 * 1024, 's');
    bool steady_taken = false;
    std::thread steady([&] { steady_taken = offer(record_of(steady_text + "\n"), 8, 100ms); });
    trickler.join();
    steady.join();

    EXPECT_FALSE(trickle_taken);
    EXPECT_TRUE(steady_taken);
    const auto stored = inbox();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored.begin()->second == steady_text + "\n");
}

// Runs `senders` threads that each offer `each` records of their own at once; every text offered,
// with whether it was taken.
std::map<std::string, bool> offer_together(const std::function<bool(const std::string&)>& offer, int senders,
                                           int each) {
    std::vector<std::map<std::string, bool>> taken(static_cast<std::size_t>(senders));
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                const std::string framed =
                    "__REPLY_TO__:alice\nmessage " + std::to_string(t) + "." + std::to_string(i) + "\n";
                taken[static_cast<std::size_t>(t)][framed] = offer(record_of(framed));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::map<std::string, bool> all;
    for (const auto& one : taken) all.insert(one.begin(), one.end());
    return all;
}

TEST_F(ListenerTest, RecordsArrivingTogetherShareFlushesOfTheInbox) {
    std::atomic<int> flushes{0};
    // A slow disk, so that records pile up behind each flush whatever this one costs.
    start({}, [&](const platform::Handle& dir) {
        ++flushes;
        std::this_thread::sleep_for(2ms);
        return inbox::sync_directory(dir);
    });
    const auto offered = offer_together([this](const std::string& record) { return offer(record); }, 4, 200);

    std::set<std::string> expected;
    for (const auto& [framed, taken] : offered) {
        EXPECT_TRUE(taken) << framed;
        expected.insert(framed);
    }
    std::set<std::string> stored;
    for (const auto& [name, content] : inbox()) {
        EXPECT_TRUE(name.ends_with(".msg")) << name;
        stored.insert(content);
    }
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(inbox().size(), offered.size());
    EXPECT_LT(flushes, static_cast<int>(offered.size()));
}

TEST_F(ListenerTest, AFailedFlushOfTheInboxResetsEveryRecordItCovered) {
    std::atomic<int> flushes{0};
    start({}, [&](const platform::Handle&) {
        ++flushes;
        std::this_thread::sleep_for(2ms);
        return false;
    });
    const auto offered = offer_together([this](const std::string& record) { return offer(record); }, 4, 10);
    for (const auto& [framed, taken] : offered) EXPECT_FALSE(taken) << framed;
    EXPECT_GT(flushes, 0);
}

// The highest resident set size the process has had, in KiB, from /proc.
std::optional<long> peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return std::nullopt;
}

TEST_F(ListenerTest, LargeRecordsAtOnceKeepTheWrappersMemorySmall) {
    testing_support::SpawnedProcess wrapper({MIRL_CLI_PATH, "run", "bob", "--", "sleep", "120"});
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(mirlery() / "bob" / "ready"); }));
    const auto address = common::parse_socket_address(*common::registry::address_of("bob", mirlery()));
    ASSERT_TRUE(address);

    constexpr std::size_t kRecords = 10;
    constexpr std::size_t kFramed = 60 << 20;
    const std::string text(kFramed - 1, 'm');
    std::array<bool, kRecords> taken{};
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < kRecords; ++i) {
        senders.emplace_back([&, i] {
            auto connection = platform::connect_with_timeout(*address, 10s);
            // Generous bounds: ten large records share a busy machine's disk.
            taken[i] = connection && common::write_framed_message(*connection, "", text, 60s).has_value() &&
                       platform::await_receipt(*connection, 120s).has_value();
        });
    }
    for (std::thread& sender : senders) sender.join();
    const auto peak = peak_rss_kib(wrapper.pid());

    for (std::size_t i = 0; i < kRecords; ++i) EXPECT_TRUE(taken[i]) << "record " << i;
    ASSERT_TRUE(peak);
    // Under AddressSanitizer the resident set also holds its shadow memory and the freed blocks
    // it keeps in quarantine; the bound on our own memory is the plain build's.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kPeakKib = 128 * 1024;
#else
    constexpr long kPeakKib = 100 * 1024;
#endif
    EXPECT_LT(*peak, kPeakKib) << "the wrapper's peak resident set, KiB";
    std::size_t stored = 0;
    for (const auto& entry : fs::directory_iterator(mirlery() / "bob" / "inbox")) {
        EXPECT_EQ(entry.file_size(), kFramed) << entry.path().filename();
        ++stored;
    }
    EXPECT_EQ(stored, kRecords);
}

}  // namespace
