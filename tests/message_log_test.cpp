// The conversation log: the line format, the file's safety rules and rotation under concurrent
// writers, and what real sends to a wrapped agent leave in it (`mirl log` is log_test's).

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

// The path is set between single quotes in a shell command further down, so it must not contain a
// single quote itself.
const std::string kMirl = MIRL_CLI_PATH;

class MessageLogTest : public testing_support::LogHome {};
using testing_support::lines_of;

TEST(MessageLogLine, KeysInOrderTimeInUtcAndLongTextsCut) {
    const auto time = std::chrono::system_clock::from_time_t(1767323045) + 678ms;  // 2026-01-02T03:04:05.678Z
    // Ten bytes over the limit, so the line must keep the first 65536 bytes and report the full
    // 65546 in text_bytes.
    const std::string big(common::kLoggedTextBytes + 10, 'x');
    // A two-byte letter across the limit: the cut backs off to its start.
    const std::string straddling = std::string(common::kLoggedTextBytes - 1, 'y') + "\xc3\xa9" + "zz";
    // One call of log_line and the exact line expected back; the time and the recipient "bob" are
    // the same for each case.
    struct Case {
        const char* name;
        LogEvent event;
        std::string from;
        std::string text;
        std::string line;
    };
    // Byte for byte comparison also pins the key order and that text_bytes is absent when nothing
    // was cut. The lone \xff must come out as U+FFFD (ef bf bd). In the last case the text is
    // 65535 + 2 + 2 = 65539 bytes, and 65535 are kept, since keeping 65536 would split the
    // two-byte letter.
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
    // With the umask cleared, the modes checked below can only come from the logging code itself,
    // not from the environment the test runs in.
    const mode_t old_umask = ::umask(0);
    common::log_message(LogEvent::Queued, "alice", "bob", "one", 3);
    ::umask(old_umask);
    ASSERT_EQ(logged().size(), 1u);
    // lstat reports on the path itself rather than a link's target, and the mask drops the file
    // type but keeps the setuid, setgid and sticky bits in the comparison.
    for (const auto& [path, mode] : {std::pair{log().parent_path(), 0700u}, std::pair{log(), 0600u}}) {
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode) << path;
    }

    const fs::path elsewhere = home().parent_path() / "elsewhere.txt";
    write_file(elsewhere, "untouched\n");
    // The log from the first part has to go, since create_symlink fails on a path that exists.
    fs::remove(log());
    fs::create_symlink(elsewhere, log());
    common::log_message(LogEvent::Queued, "alice", "bob", "two", 3);
    EXPECT_EQ(read_file(elsewhere), "untouched\n");

    // Now the directory itself becomes the link. remove_all deletes the link left inside it
    // without following it.
    fs::remove_all(log().parent_path());
    const fs::path other_dir = home().parent_path() / "other";
    fs::create_directories(other_dir);
    fs::create_directory_symlink(other_dir, log().parent_path());
    common::log_message(LogEvent::Queued, "alice", "bob", "three", 5);
    // An empty directory rules out the log and also any helper file created beside it.
    EXPECT_TRUE(fs::is_empty(other_dir));
}

TEST_F(MessageLogTest, ConcurrentWritersAcrossARotationLoseNoLine) {
    // Full to the last line: every writer finds it so, however the writers are scheduled, and
    // only the first to hold the lock may rotate; the others must find the new file in its place.
    const std::string filler = "{\"filler\":\"" + std::string(common::kLogRotateBytes - 64, 'f') + "\"}\n";
    // The wrapping adds 14 bytes to kLogRotateBytes - 64, which leaves the file 50 bytes short of
    // the limit. Each line written below is longer than that, so the first one already forces the
    // rotation.
    write_file(log(), filler);
    constexpr int kWriters = 200;
    // The callable returns true whatever log_message did; a lost or doubled line shows only in the
    // counts below.
    EXPECT_EQ(testing_support::failures_when_run_at_once(kWriters, [](int i) {
                  const std::string text = "line " + std::to_string(i);
                  common::log_message(LogEvent::Delivered, "w", "bob", text, text.size());
                  return true;
              }),
              0);
    const std::string old_text = read_file(old_log());
    // This must stop the test on failure: substr(filler.size()) below would throw if the old file
    // were shorter than the filler.
    ASSERT_TRUE(old_text.starts_with(filler))
        << "the old file is the filled one; it holds " << old_text.size() << " bytes, the log "
        << fs::file_size(log());
    // Each writer's text is unique, so a lost line leaves fewer than 200 keys and a doubled one
    // gives a count of 2. Both files are read, so a line appended to the old one after the filler
    // still counts.
    std::map<std::string, int> seen;
    for (const auto& text : {old_text.substr(filler.size()), read_file(log())}) {
        for (const std::string& line : lines_of(text)) {
            // With exceptions turned off, a torn line parses to a discarded value, which is not an
            // object, and the assertion can then print it.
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
    // Sending starts only once the wrapped agent's ready file exists.
    ASSERT_TRUE(eventually([&] { return fs::exists(mirlery() / "bob" / "ready"); }));
    constexpr int kSends = 200;
    EXPECT_EQ(testing_support::failures_when_run_at_once(kSends, [](int i) {
                  // Either status is a success, because which one a send gets depends on what the
                  // agent is doing at that moment.
                  const auto sent = mirl::send_result("bob", "alice", "message " + std::to_string(i));
                  return sent && (sent->status == common::SendStatus::Sent || sent->status == common::SendStatus::Queued);
              }),
              0);
    // Rereads the log on each call and counts only "delivered" and "drained" entries, so a message
    // logged as "queued" and later as "drained" counts once. Lines that do not parse are passed
    // over here and caught by the last loop.
    const auto stored = [&] {
        std::map<std::string, int> count;
        for (const std::string& line : logged()) {
            const auto entry = mirl::parse_log_line(line);
            if (entry && (entry->event == "delivered" || entry->event == "drained")) ++count[entry->text];
        }
        return count;
    };
    // A queued message may be drained after its send has returned, so the log is polled until 200
    // different texts are stored.
    ASSERT_TRUE(eventually([&] { return stored().size() == std::size_t{kSends}; }, 30s)) << stored().size();
    for (const auto& [text, count] : stored()) EXPECT_EQ(count, 1) << text;
    // No filter on the event here: "queued" and "shown" lines must parse and name the right sender
    // and recipient too.
    for (const std::string& line : logged()) {
        const auto entry = mirl::parse_log_line(line);
        ASSERT_TRUE(entry) << line;
        EXPECT_EQ(entry->from, "alice");
        EXPECT_EQ(entry->to, "bob");
    }
}

}  // namespace
