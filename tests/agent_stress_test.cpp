// The agent side under everything at once: senders, stops, restarts and two readers run
// together for a fixed number of rounds, all through the built tool. What must hold at the end
// is the delivery promise: every message acknowledged `sent` or `queued` is read, a `sent` one
// exactly once, and a `queued` one at most twice (its record may have been stored by a
// listener whose receipt the sender did not see in time, and spooled as well).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/spool.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"
#include "support/wrapped_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::SpawnedProcess;

namespace {

const std::string kMirl = MIRL_CLI_PATH;
constexpr int kRounds = 4;
constexpr int kSenders = 3;
constexpr int kMessagesEach = 12;
constexpr int kReaders = 2;

struct Ran {
    std::optional<int> status;
    std::string output;
};

class AgentStressTest : public testing_support::WrappedHome {
protected:
    void TearDown() override {
        agent_.reset();
        (void)testing_support::reap_children();  // best effort: orphans of wrappers the test ended
        TempHome::TearDown();
    }

    // `mirl ARGS...` to its end (bounded), with its standard output and error.
    Ran mirl(std::vector<std::string> args) {
        const fs::path out = home().parent_path() / ("out-" + std::to_string(++outputs_));
        args.insert(args.begin(), kMirl);
        Ran ran;
        {
            SpawnedProcess process(args, {}, out);
            ran.status = process.wait_exit(30s);
        }
        ran.output = read_file(out);
        fs::remove(out);
        return ran;
    }

    std::unique_ptr<SpawnedProcess> start_agent() {
        return start_run({"bob", "--", "sleep", "600"}, {}, home().parent_path() / "wrapper.log");
    }
    bool agent_online() {
        return fs::exists(perch("bob") / "ready");
    }

    // One `mirl inbox --json bob`: the texts it printed.
    std::vector<std::string> read_once() {
        const Ran ran = mirl({"inbox", "--json", "bob"});
        EXPECT_EQ(ran.status, 0) << ran.output;
        std::vector<std::string> texts;
        std::istringstream lines(ran.output);
        for (std::string line; std::getline(lines, line);) {
            const auto object = nlohmann::json::parse(line, nullptr, false);
            if (object.is_discarded() || !object.contains("text")) {
                ADD_FAILURE() << "not an inbox line: " << line;
                continue;
            }
            texts.push_back(object["text"].get<std::string>());
        }
        return texts;
    }

    std::unique_ptr<SpawnedProcess> agent_;
    std::atomic<int> outputs_{0};
};

TEST_F(AgentStressTest, EveryAcknowledgedMessageIsReadAndOnlyASpooledOneMayBeReadTwice) {
    std::mutex mutex;
    std::map<std::string, std::string> acknowledged;  // text -> "sent" or "queued"
    std::map<std::string, int> reads;                 // text -> times printed
    std::vector<std::string> failures;
    const auto record_reads = [&](const std::vector<std::string>& texts) {
        const std::lock_guard lock(mutex);
        for (const std::string& text : texts) ++reads[text];
    };

    agent_ = start_agent();
    ASSERT_TRUE(eventually([&] { return agent_online(); }));
    std::mt19937 random(std::random_device{}());

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> sending{true};
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r) {
            readers.emplace_back([&] {
                while (sending) record_reads(read_once());
            });
        }
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                for (int i = 0; i < kMessagesEach; ++i) {
                    const std::string from = "s" + std::to_string(s);
                    const std::string text = "r" + std::to_string(round) + "-" + from + "-" + std::to_string(i);
                    const Ran ran = mirl({"send", "--json", "--from", from, "bob", text});
                    const auto outcome = nlohmann::json::parse(ran.output, nullptr, false);
                    const std::lock_guard lock(mutex);
                    if (ran.status != 0 || outcome.is_discarded() || !outcome.contains("status")) {
                        failures.push_back(text + ": " + ran.output);
                    } else {
                        acknowledged[text] = outcome["status"].get<std::string>();
                    }
                }
            });
        }
        // A stop and a restart somewhere in the middle of the sends.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
        const Ran stopped = mirl({"stop", "bob"});
        EXPECT_EQ(stopped.status, 0) << stopped.output;
        auto next = start_agent();  // waits, bounded, for the stopped wrapper to let go
        EXPECT_TRUE(agent_->wait_exit(20s)) << "the stopped wrapper ends";
        agent_ = std::move(next);
        EXPECT_TRUE(eventually([&] { return agent_online(); }, 20s)) << read_file(home().parent_path() / "wrapper.log");

        for (std::thread& sender : senders) sender.join();
        sending = false;
        for (std::thread& reader : readers) reader.join();
    }

    EXPECT_TRUE(failures.empty()) << failures.front();
    ASSERT_EQ(acknowledged.size(), static_cast<std::size_t>(kRounds * kSenders * kMessagesEach));
    // The running agent drains what was queued; two last readers take the rest.
    ASSERT_TRUE(eventually([&] { return common::spool::pending_count("bob", mirlery()) == 0; }, 20s));
    std::vector<std::thread> last_readers;
    for (int r = 0; r < kReaders; ++r) last_readers.emplace_back([&] { record_reads(read_once()); });
    for (std::thread& reader : last_readers) reader.join();
    record_reads(read_once());

    for (const auto& [text, status] : acknowledged) {
        const int times = reads.contains(text) ? reads.at(text) : 0;
        if (status == "sent") {
            EXPECT_EQ(times, 1) << text << " was acknowledged sent";
        } else {
            EXPECT_EQ(status, "queued") << text;
            EXPECT_TRUE(times == 1 || times == 2) << text << " was acknowledged queued and read " << times << " times";
        }
    }
    for (const auto& [text, times] : reads) EXPECT_TRUE(acknowledged.contains(text)) << "never sent: " << text;
}

}  // namespace
