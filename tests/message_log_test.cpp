// The conversation log: the line format, the file's safety rules and rotation under concurrent
// writers, what real sends to a wrapped agent leave in it, and `mirl log` reading and following.

#include "common/message_log.hpp"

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

#include "mirl/log.hpp"
#include "mirl/send.hpp"
#include "support/child_process.hpp"
#include "support/command_run.hpp"
#include "support/spawned_process.hpp"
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

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class MessageLogTest : public testing_support::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(home());
    }
    fs::path log() const { return common::log_file(home()); }
    fs::path old_log() const { return common::old_log_file(home()); }
    std::vector<std::string> logged() const { return lines_of(read_file(log())); }
};

TEST(MessageLogLine, KeysInOrderTimeInUtcAndLongTextsCut) {
    const auto time = std::chrono::system_clock::from_time_t(1767323045) + 678ms;  // 2026-01-02T03:04:05.678Z
    const std::string big(common::kLoggedTextBytes + 10, 'x');
    // A two-byte letter across the limit: the cut backs off to its start.
    const std::string straddling = std::string(common::kLoggedTextBytes - 1, 'y') + "\xc3\xa9" + "zz";
    struct Case {
        const char* name;
        LogEvent event;
        std::string from;
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"delivered", LogEvent::Delivered, "alice", "hi \"bob\"\n",
         R"({"time":"2026-01-02T03:04:05.678Z","from":"alice","to":"bob","text":"hi \"bob\"\n","event":"delivered"})"},
        {"queued, no sender", LogEvent::Queued, "", "x",
         R"({"time":"2026-01-02T03:04:05.678Z","from":"","to":"bob","text":"x","event":"queued"})"},
        {"drained, ill-formed", LogEvent::Drained, "alice", "a\xff",
         "{\"time\":\"2026-01-02T03:04:05.678Z\",\"from\":\"alice\",\"to\":\"bob\",\"text\":\"a\xef\xbf\xbd\",\"event\":\"drained\"}"},
        {"shown to its reader", LogEvent::Shown, "alice", "seen",
         R"({"time":"2026-01-02T03:04:05.678Z","from":"alice","to":"bob","text":"seen","event":"shown"})"},
        {"cut", LogEvent::Delivered, "alice", big,
         R"({"time":"2026-01-02T03:04:05.678Z","from":"alice","to":"bob","text":")" +
             std::string(common::kLoggedTextBytes, 'x') + R"(","event":"delivered","text_bytes":65546})"},
        {"cut before a letter", LogEvent::Delivered, "alice", straddling,
         R"({"time":"2026-01-02T03:04:05.678Z","from":"alice","to":"bob","text":")" +
             std::string(common::kLoggedTextBytes - 1, 'y') + R"(","event":"delivered","text_bytes":65539})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::log_line(time, c.event, c.from, "bob", c.text, c.text.size()), c.line) << c.name;
    }
    // The listener hands over only the head of a long text, with its full length.
    EXPECT_EQ(common::log_line(time, LogEvent::Delivered, "a", "b", big.substr(0, 100), 1'000'000),
              R"({"time":"2026-01-02T03:04:05.678Z","from":"a","to":"b","text":")" + std::string(100, 'x') +
                  R"(","event":"delivered","text_bytes":1000000})");
}

TEST_F(MessageLogTest, OwnerOnlyAndNeverThroughALink) {
    const mode_t old_umask = ::umask(0);
    common::log_message(LogEvent::Queued, "alice", "bob", "one", 3);
    ::umask(old_umask);
    ASSERT_EQ(logged().size(), 1u);
    for (const auto& [path, mode] : {std::pair{log().parent_path(), 0700u}, std::pair{log(), 0600u}}) {
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode) << path;
    }

    const fs::path elsewhere = home().parent_path() / "elsewhere.txt";
    write_file(elsewhere, "untouched\n");
    fs::remove(log());
    fs::create_symlink(elsewhere, log());
    common::log_message(LogEvent::Queued, "alice", "bob", "two", 3);
    EXPECT_EQ(read_file(elsewhere), "untouched\n");

    fs::remove_all(log().parent_path());
    const fs::path other_dir = home().parent_path() / "other";
    fs::create_directories(other_dir);
    fs::create_directory_symlink(other_dir, log().parent_path());
    common::log_message(LogEvent::Queued, "alice", "bob", "three", 5);
    EXPECT_TRUE(fs::is_empty(other_dir));
}

TEST_F(MessageLogTest, ConcurrentWritersAcrossARotationLoseNoLine) {
    // Nearly full: the first writers' lines still fit, and one of them rotates.
    const std::string filler = "{\"filler\":\"" + std::string(common::kLogRotateBytes - 4096, 'f') + "\"}\n";
    write_file(log(), filler);
    constexpr int kWriters = 200;
    EXPECT_EQ(testing_support::failures_when_run_at_once(kWriters, [](int i) {
                  const std::string text = "line " + std::to_string(i);
                  common::log_message(LogEvent::Delivered, "w", "bob", text, text.size());
                  return true;
              }),
              0);
    const std::string old_text = read_file(old_log());
    ASSERT_TRUE(old_text.starts_with(filler)) << "the old file is the filled one";
    std::map<std::string, int> seen;
    for (const auto& text : {old_text.substr(filler.size()), read_file(log())}) {
        for (const std::string& line : lines_of(text)) {
            const auto json = nlohmann::json::parse(line, nullptr, false);
            ASSERT_TRUE(json.is_object()) << line.substr(0, 200);
            ++seen[json["text"].get<std::string>()];
        }
    }
    EXPECT_EQ(seen.size(), std::size_t{kWriters});
    for (const auto& [text, count] : seen) EXPECT_EQ(count, 1) << text;
    EXPECT_LE(fs::file_size(log()), common::kLogRotateBytes);
}

TEST_F(MessageLogTest, EachOfManyConcurrentSendsIsLoggedOnceAsStored) {
    testing_support::become_subreaper();
    // An agent that takes each message out of its inbox as soon as it lands: what the log
    // keeps must not depend on the stored file still being there.
    SpawnedProcess bob({kMirl, "run", "bob", "--", "/bin/sh", "-c",
                        "while :; do '" + kMirl + "' inbox --wait 5 >/dev/null; done"});
    ASSERT_TRUE(eventually([&] { return fs::exists(mirlery() / "bob" / "ready"); }));
    constexpr int kSends = 200;
    EXPECT_EQ(testing_support::failures_when_run_at_once(kSends, [](int i) {
                  const auto sent = mirl::send_result("bob", "alice", "message " + std::to_string(i));
                  return sent && (sent->status == common::SendStatus::Sent || sent->status == common::SendStatus::Queued);
              }),
              0);
    const auto stored = [&] {
        std::map<std::string, int> count;
        for (const std::string& line : logged()) {
            const auto entry = mirl::parse_log_line(line);
            if (entry && (entry->event == "delivered" || entry->event == "drained")) ++count[entry->text];
        }
        return count;
    };
    ASSERT_TRUE(eventually([&] { return stored().size() == std::size_t{kSends}; }, 30s)) << stored().size();
    for (const auto& [text, count] : stored()) EXPECT_EQ(count, 1) << text;
    for (const std::string& line : logged()) {
        const auto entry = mirl::parse_log_line(line);
        ASSERT_TRUE(entry) << line;
        EXPECT_EQ(entry->from, "alice");
        EXPECT_EQ(entry->to, "bob");
    }
}

TEST_F(MessageLogTest, ReadingFiltersAndShowsOneLinePerMessage) {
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
TEST_F(MessageLogTest, AReadingUnderRotationsNeverSkipsAFile) {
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

TEST_F(MessageLogTest, AnOldFileThatIsALinkIsSkippedWithANotice) {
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

// A spooled message is logged twice; a person reading the text can tell which line is which.
TEST_F(MessageLogTest, TextMarksAQueuedMessageAndItsDelivery) {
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

TEST_F(MessageLogTest, FollowShowsNewMessagesAcrossARotation) {
    make_perch("bob");
    common::log_message(LogEvent::Queued, "alice", "bob", "before", 6);
    const fs::path out = home().parent_path() / "follow.out";
    SpawnedProcess follow({kMirl, "log", "--follow", "--json"}, {}, out);
    const auto texts = [&] {
        std::vector<std::string> shown;
        for (const std::string& line : lines_of(read_file(out))) {
            const auto entry = mirl::parse_log_line(line);
            shown.push_back(entry ? entry->text : "?" + line.substr(0, 50));
        }
        return shown;
    };
    ASSERT_TRUE(eventually([&] { return texts() == std::vector<std::string>{"before"}; })) << texts().size();

    // A real send, made after the follow began.
    ASSERT_EQ(run_command({kMirl, "send", "--from", "alice", "bob", "after"}).status, 0);
    ASSERT_TRUE(eventually([&] { return texts() == std::vector<std::string>{"before", "after"}; }));

    // Filled up to the brim with one line too long for a reader to keep: the next line rotates.
    {
        std::ofstream fill(log(), std::ios::app | std::ios::binary);
        fill << std::string(common::kLogRotateBytes - fs::file_size(log()) - 1, 'x') << "\n";
    }
    common::log_message(LogEvent::Delivered, "bob", "alice", "rotated", 7);
    ASSERT_TRUE(fs::exists(old_log()));
    common::log_message(LogEvent::Delivered, "bob", "alice", "and on", 6);
    EXPECT_TRUE(eventually([&] {
        return texts() == std::vector<std::string>{"before", "after", "rotated", "and on"};
    })) << testing::PrintToString(texts());
}

}  // namespace
