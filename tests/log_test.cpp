// `mirl log`: reading the conversation log with its filters, across rotations and past a link,
// and following it.

#include "mirl/log.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/message_log.hpp"
#include "support/child_process.hpp"
#include "support/command_run.hpp"
#include "support/spawned_process.hpp"
#include "support/log_home.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::LogEvent;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::SpawnedProcess;
using testing_support::write_file;

namespace {

const std::string kMirl = MIRL_CLI_PATH;

class LogTest : public testing_support::LogHome {};
using testing_support::lines_of;

TEST_F(LogTest, ReadingFiltersAndShowsOneLinePerMessage) {
    const auto now = std::chrono::system_clock::now();
    const auto line = [](std::chrono::system_clock::time_point time, const std::string& from, const std::string& to,
                         const std::string& text) {
        return common::log_line(time, LogEvent::Delivered, from, to, text, text.size()) + "\n";
    };
    write_file(old_log(), line(now - 3h, "alice", "bob", "long ago") + "not a log line\n");
    write_file(log(), line(now - 5min, "bob", "alice", "a while ago") + line(now, "carol", "dave", "two\nlines\x1b[2J") +
                          "{\"torn\":" + "\n" + line(now, "dave", "alice", std::string(70000, 'z')));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> texts;  // the messages shown, in order
    };
    const std::string cut(common::kLoggedTextBytes, 'z');  // a cut text shows its first 64 KiB
    const Case cases[] = {
        {{}, {"long ago", "a while ago", "two?lines?[2J", cut}},
        {{"alice"}, {"long ago", "a while ago", cut}},
        {{"carol", "bob"}, {"long ago", "a while ago", "two?lines?[2J"}},
        {{"--since", "1h"}, {"a while ago", "two?lines?[2J", cut}},
        {{"--since", "1m", "alice"}, {cut}},
        {{"nobody"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kMirl, "log"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = run_command(argv);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> texts;
        for (const std::string& shown : lines_of(run.out)) {
            // The regex looks at the head alone: libstdc++'s recursion cannot take a 64 KiB line.
            const auto after_names = shown.find("  ", 10);
            ASSERT_NE(after_names, std::string::npos) << shown;
            EXPECT_TRUE(std::regex_match(shown.substr(0, after_names), std::regex(R"(\d\d:\d\d:\d\d  \S+ → \S+)")))
                << shown.substr(0, 100);
            std::string text = shown.substr(after_names + 2);
            if (const auto at = text.find(" [cut; "); at != std::string::npos) {
                EXPECT_EQ(text.substr(at), " [cut; 70000 bytes in all]");
                text.resize(at);
            }
            texts.push_back(text);
        }
        std::string name = "log";
        for (const auto& arg : c.args) name += " " + arg;
        EXPECT_EQ(texts, c.texts) << name;
    }
    // --json: the stored lines as they are.
    const auto json = run_command({kMirl, "log", "--json", "carol"});
    EXPECT_EQ(json.out, lines_of(read_file(log()))[1] + "\n");
    for (const std::string bad : {"10", "5x", "m", "-1m", "1.5h"}) {
        EXPECT_EQ(run_command({kMirl, "log", "--since", bad}).status, 2) << bad;
    }
}

// A reader races a rotator that begins file after file: whatever it catches must be two files
// that follow each other (generations k-1 and k, or one of them), never a pair that skips the
// file rotated between its two openings.
TEST_F(LogTest, AReadingUnderRotationsNeverSkipsAFile) {
    constexpr int kLinesPerFile = 300;
    const auto generation = [&](int k) {
        std::string text;
        for (int i = 0; i < kLinesPerFile; ++i) {
            text += common::log_line(std::chrono::system_clock::now(), LogEvent::Delivered, std::to_string(k), "x",
                                     std::to_string(i), std::to_string(i).size()) + "\n";
        }
        return text;
    };
    const fs::path next = log().parent_path() / "next";
    write_file(log(), generation(0));
    std::atomic<bool> done = false;
    std::atomic<int> rotations = 0;
    std::thread rotator([&] {
        // The way a writer rotates: the current file becomes the old one, then a new one begins.
        for (int k = 1; !done && k < 1'000'000; ++k) {
            write_file(next, generation(k));
            fs::rename(log(), old_log());
            fs::rename(next, log());
            ++rotations;
        }
    });
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    int readings = 0;
    for (; readings < 300 && std::chrono::steady_clock::now() < give_up; ++readings) {
        std::vector<int> generations;  // of each run of lines, in the order read
        std::vector<int> counts;
        const auto read = mirl::read_log({}, [&](const mirl::LogEntry& entry) {
            const int k = std::stoi(entry.from);
            if (generations.empty() || generations.back() != k) {
                generations.push_back(k);
                counts.push_back(0);
            }
            ++counts.back();
            return true;
        });
        ASSERT_TRUE(read) << read.error();
        ASSERT_FALSE(generations.empty());
        ASSERT_LE(generations.size(), 2u) << readings;
        if (generations.size() == 2) {
            EXPECT_EQ(generations[1], generations[0] + 1) << "a file was skipped";
        }
        for (int count : counts) EXPECT_EQ(count, kLinesPerFile) << "each file is read whole";
        if (testing::Test::HasFailure()) break;
    }
    done = true;
    rotator.join();
    EXPECT_GT(rotations.load(), 10) << "the rotator hardly ran";
}

TEST_F(LogTest, AnOldFileThatIsALinkIsSkippedWithANotice) {
    const fs::path elsewhere = home().parent_path() / "elsewhere.jsonl";
    write_file(elsewhere, common::log_line(std::chrono::system_clock::now(), LogEvent::Queued, "eve", "bob", "not ours", 8) + "\n");
    common::log_message(LogEvent::Queued, "alice", "bob", "ours", 4);
    fs::create_symlink(elsewhere, old_log());

    std::vector<std::string> texts;
    std::vector<std::string> notices;
    const auto read = mirl::read_log(
        {}, [&](const mirl::LogEntry& entry) { texts.push_back(entry.text); return true; },
        [&](std::string_view notice) { notices.emplace_back(notice); });
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(texts, std::vector<std::string>{"ours"});
    EXPECT_EQ(notices, std::vector<std::string>{"the log messages.1.jsonl is a link: skipped"});

    const auto run = run_command({kMirl, "log"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_of(run.out).size(), 1u) << run.out;
    EXPECT_EQ(run.err, "mirl: the log messages.1.jsonl is a link: skipped\n");
}

// A full disk, as a file size limit makes one: the write of a line stops part way. The line
// after it starts a line of its own, so only the cut one is lost, and every reading says so on
// standard error, leaving the JSON lines on standard output whole.
TEST_F(LogTest, ALineCutShortByAFullDiskIsSkippedAndToldOf) {
    common::log_message(LogEvent::Queued, "alice", "bob", "before", 6);
    const auto size = static_cast<rlim_t>(fs::file_size(log()));
    testing_support::Forked writer([&] {
        ::signal(SIGXFSZ, SIG_IGN);  // the write comes back short instead
        const rlimit full{size + 40, size + 40};
        if (::setrlimit(RLIMIT_FSIZE, &full) != 0) return 1;
        common::log_message(LogEvent::Queued, "alice", "bob", "cut short", 9);
        return 0;
    });
    ASSERT_EQ(writer.finish(30s), 0);
    ASSERT_EQ(fs::file_size(log()), size + 40);
    common::log_message(LogEvent::Queued, "alice", "bob", "after", 5);

    const std::string told =
        "mirl: the log messages.jsonl: line 2 is not a whole log line (cut short by a full disk, or written by "
        "another program): skipped\n";
    const auto text = run_command({kMirl, "log"});
    ASSERT_EQ(text.status, 0) << text.err;
    const auto shown = lines_of(text.out);
    ASSERT_EQ(shown.size(), 2u) << text.out;
    EXPECT_TRUE(shown[0].ends_with("  before  (queued)")) << shown[0];
    EXPECT_TRUE(shown[1].ends_with("  after  (queued)")) << shown[1];
    EXPECT_EQ(text.err, told);

    const auto json = run_command({kMirl, "log", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto stored = logged();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(lines_of(json.out), (std::vector<std::string>{stored[0], stored[2]}));
    for (const std::string& line : lines_of(json.out)) EXPECT_TRUE(mirl::parse_log_line(line)) << line;
    EXPECT_EQ(json.err, told);

    // A rotated file is never added to: a cut last line there, and a line too long to be one,
    // are told of as well.
    write_file(old_log(), stored[0] + "\n" + std::string(mirl::kLongestLogLine + 1, 'x') + "\n" + stored[2].substr(0, 30));
    std::vector<std::string> notices;
    std::vector<std::string> texts;
    const auto read = mirl::read_log(
        {}, [&](const mirl::LogEntry& entry) { texts.push_back(entry.text); return true; },
        [&](std::string_view notice) { notices.emplace_back(notice); });
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(texts, (std::vector<std::string>{"before", "before", "after"}));
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "the log messages.1.jsonl: line 2 is longer than any log line: skipped",
                           "the log messages.1.jsonl: line 3 is not a whole log line (cut short by a full disk, or "
                           "written by another program): skipped",
                           told.substr(6, told.size() - 7),
                       }));
}

// A spooled message is logged twice; a person reading the text can tell which line is which.
TEST_F(LogTest, TextMarksAQueuedMessageAndItsDelivery) {
    common::log_message(LogEvent::Queued, "alice", "bob", "later", 5);
    common::log_message(LogEvent::Drained, "alice", "bob", "later", 5);
    common::log_message(LogEvent::Delivered, "alice", "bob", "now", 3);
    const auto run = run_command({kMirl, "log"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto shown = lines_of(run.out);
    ASSERT_EQ(shown.size(), 3u) << run.out;
    EXPECT_TRUE(shown[0].ends_with("  alice \u2192 bob  later  (queued)")) << shown[0];
    EXPECT_TRUE(shown[1].ends_with("  alice \u2192 bob  later  (delivered from the queue)")) << shown[1];
    EXPECT_TRUE(shown[2].ends_with("  alice \u2192 bob  now")) << shown[2];
}

TEST_F(LogTest, FollowShowsNewMessagesAcrossARotation) {
    make_perch("bob");
    common::log_message(LogEvent::Queued, "alice", "bob", "before", 6);
    const fs::path out = home().parent_path() / "follow.out";
    SpawnedProcess follow({kMirl, "log", "--follow", "--json"}, {}, out);
    const auto texts = [&] {
        std::vector<std::string> shown;
        for (const std::string& line : lines_of(read_file(out))) {
            const auto entry = mirl::parse_log_line(line);
            // Standard error goes to the same file: a notice is kept whole.
            shown.push_back(entry ? entry->text : line.starts_with("mirl: ") ? line : "?" + line.substr(0, 50));
        }
        return shown;
    };
    ASSERT_TRUE(eventually([&] { return texts() == std::vector<std::string>{"before"}; })) << texts().size();

    // A real send, made after the follow began.
    ASSERT_EQ(run_command({kMirl, "send", "--from", "alice", "bob", "after"}).status, 0);
    ASSERT_TRUE(eventually([&] { return texts() == std::vector<std::string>{"before", "after"}; }));

    // Filled up to the brim with one line too long for a reader to keep, which it tells of: the
    // next line rotates.
    {
        std::ofstream fill(log(), std::ios::app | std::ios::binary);
        fill << std::string(common::kLogRotateBytes - fs::file_size(log()) - 1, 'x') << "\n";
    }
    common::log_message(LogEvent::Delivered, "bob", "alice", "rotated", 7);
    ASSERT_TRUE(fs::exists(old_log()));
    common::log_message(LogEvent::Delivered, "bob", "alice", "and on", 6);
    EXPECT_TRUE(eventually([&] {
        return texts() == std::vector<std::string>{"before", "after",
                                                   "mirl: the log messages.jsonl: line 3 is longer than any log "
                                                   "line: skipped",
                                                   "rotated", "and on"};
    })) << testing::PrintToString(texts());
}


}  // namespace
