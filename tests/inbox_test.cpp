#include "agent/inbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.hpp"
#include "support/temp_home.hpp"

namespace agent {
void PrintTo(const InboxMessage& m, std::ostream* os) {
    *os << "{from=" << m.from << " text=" << m.text << " file=" << m.file << "}";
}
}  // namespace agent

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using agent::InboxMessage;
using testing_support::read_file;
using testing_support::write_file;

// Stores a message the way the wrapper does: a dot-named temporary file renamed into place.
void deliver(const fs::path& inbox, const std::string& name, const std::string& content) {
    fs::create_directories(inbox);
    write_file(inbox / ("." + name + ".tmp"), content);
    fs::rename(inbox / ("." + name + ".tmp"), inbox / name);
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

struct Reading {
    std::vector<InboxMessage> shown;
    std::string error;  // empty when the reading succeeded
};

Reading read(const std::string& id, agent::InboxOptions options = {}, std::size_t refuse_at = SIZE_MAX) {
    Reading reading;
    auto count = agent::read_inbox(id, options, [&](const InboxMessage& message) {
        if (reading.shown.size() == refuse_at) return false;
        reading.shown.push_back(message);
        return true;
    });
    if (!count) {
        reading.error = count.error();
    } else {
        EXPECT_EQ(*count, reading.shown.size());
    }
    return reading;
}

TEST(InboxMessage, ParsesTheStoredRecord) {
    struct Case {
        std::string content;
        std::string from;
        std::string text;
    };
    const Case cases[] = {
        {common::frame_message("alice", "hello"), "alice", "hello"},
        {common::frame_message("", "hello"), "", "hello"},
        {common::frame_message("a", "two\nlines\n"), "a", "two\nlines\n"},
        {"__REPLY_TO__:\nanonymous\n", "", "anonymous"},
        {"__REPLY_TO__:bob", "bob", ""},
        {"no final line feed", "", "no final line feed"},
        {"", "", ""},
        {"x __REPLY_TO__:bob\nhi\n", "", "x __REPLY_TO__:bob\nhi"},
        {"__REPLY_TO__:b\xff\nbad \xc3\x28 bytes\n", "b\xEF\xBF\xBD", "bad \xEF\xBF\xBD( bytes"},
    };
    for (const Case& c : cases) {
        const InboxMessage message = agent::parse_message(c.content);
        EXPECT_EQ(message.from, c.from) << c.content;
        EXPECT_EQ(message.text, c.text) << c.content;
        EXPECT_EQ(message.file, "") << c.content;
    }
}

TEST(InboxMessage, JsonKeepsItsKeyOrderAndEscapes) {
    EXPECT_EQ(agent::to_json({"alice", "hello", "1.msg"}), R"({"from":"alice","text":"hello","file":"1.msg"})");
    EXPECT_EQ(agent::to_json({"", "say \"hi\"\n\tnow \xEF\xBF\xBD", "2.msg"}),
              R"({"from":"","text":"say \"hi\"\n\tnow )" "\xEF\xBF\xBD" R"(","file":"2.msg"})");
}

class InboxTest : public testing_support::TempHome {
protected:
    fs::path inbox_of(const std::string& id) { return make_perch(id) / "inbox"; }
};

TEST_F(InboxTest, ShowsFinishedMessagesOldestFirstAndRemovesOnlyThem) {
    const fs::path inbox = inbox_of("bob");
    deliver(inbox, "00000000000000000002-0000000001-0000000001.msg", common::frame_message("carol", "second"));
    deliver(inbox, "00000000000000000001-spool-00000000000000000007.msg", common::frame_message("alice", "first"));
    deliver(inbox, "00000000000000000003-0000000001-0000000002.msg", "\xff\xfe\n");
    write_file(inbox / ".00000000000000000000-0000000001-0000000003.tmp", "half a mess");
    write_file(inbox / "notes.txt", "not a message");
    fs::create_directories(inbox / "dir.msg");
    write_file(home() / "outside", common::frame_message("mallory", "through a link"));
    fs::create_symlink(home() / "outside", inbox / "0-link.msg");

    const Reading reading = read("bob");
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(reading.shown,
              (std::vector<InboxMessage>{
                  {"alice", "first", "00000000000000000001-spool-00000000000000000007.msg"},
                  {"carol", "second", "00000000000000000002-0000000001-0000000001.msg"},
                  {"", "\xEF\xBF\xBD\xEF\xBF\xBD", "00000000000000000003-0000000001-0000000002.msg"},
              }));
    EXPECT_EQ(names_in(inbox), (std::set<std::string>{".00000000000000000000-0000000001-0000000003.tmp",
                                                      "notes.txt", "dir.msg", "0-link.msg"}));
    EXPECT_EQ(read_file(home() / "outside"), common::frame_message("mallory", "through a link"));
    EXPECT_TRUE(read("bob").shown.empty());
}

TEST_F(InboxTest, PeekLeavesEveryFileAndAReadingThatCannotShowStops) {
    const fs::path inbox = inbox_of("bob");
    for (const char* name : {"1.msg", "2.msg", "3.msg"}) deliver(inbox, name, std::string(name) + "\n");

    EXPECT_EQ(read("bob", {.peek = true}).shown.size(), 3u);
    EXPECT_EQ(names_in(inbox), (std::set<std::string>{"1.msg", "2.msg", "3.msg"}));

    const Reading refused = read("bob", {}, 1);
    EXPECT_EQ(refused.error, "could not show 2.msg; it stays in the inbox");
    EXPECT_EQ(refused.shown, (std::vector<InboxMessage>{{"", "1.msg", "1.msg"}}));
    EXPECT_EQ(names_in(inbox), (std::set<std::string>{"2.msg", "3.msg"}));
}

TEST_F(InboxTest, ErrorsAndAPerchWithoutAnInbox) {
    make_perch("empty");
    write_file(mirlery() / "filed" / "inbox", "not a directory");
    deliver(home() / "elsewhere", "1.msg", "hi\n");
    fs::create_directory_symlink(home() / "elsewhere", make_perch("linked") / "inbox");
    fs::create_directory_symlink(mirlery() / "empty", mirlery() / "alias");

    struct Case {
        std::string id;
        std::string error;
    };
    const Case cases[] = {
        {"empty", ""},
        {"ghost", "no perch named ghost"},
        {"..", "no perch named .."},
        {"a/b", "no perch named a/b"},
        {"alias", "no perch named alias"},
        {"filed", "the inbox of filed is not a directory"},
        {"linked", "the inbox of linked is not a directory"},
    };
    for (const Case& c : cases) {
        const Reading reading = read(c.id);
        EXPECT_EQ(reading.error, c.error) << c.id;
        EXPECT_TRUE(reading.shown.empty()) << c.id;
    }
    EXPECT_TRUE(fs::exists(home() / "elsewhere" / "1.msg"));
}

// Each case changes the perch from another thread while read_inbox waits for 30 seconds; the
// wait must end long before that.
TEST_F(InboxTest, WaitWakesWhenSomethingHappens) {
    struct Case {
        const char* name;
        bool inbox_first;                                  // the inbox exists before the wait
        std::function<void(const fs::path& perch)> change;
        std::vector<InboxMessage> shown;
        std::string error;
    };
    const auto message = [](const fs::path& perch) { deliver(perch / "inbox", "7.msg", "__REPLY_TO__:a\nhi\n"); };
    const Case cases[] = {
        {"message into an existing inbox", true, message, {{"a", "hi", "7.msg"}}, ""},
        {"inbox made, then the message", false, message, {{"a", "hi", "7.msg"}}, ""},
        {"perch removed", true, [](const fs::path& perch) { fs::remove_all(perch); }, {}, "no perch named waiter"},
    };
    for (const Case& c : cases) {
        const fs::path perch = make_perch("waiter");
        if (c.inbox_first) fs::create_directories(perch / "inbox");
        std::thread writer([&] {
            std::this_thread::sleep_for(200ms);
            c.change(perch);
        });
        const auto started = std::chrono::steady_clock::now();
        const Reading reading = read("waiter", {.wait = 30s});
        const auto waited = std::chrono::steady_clock::now() - started;
        writer.join();
        EXPECT_EQ(reading.error, c.error) << c.name;
        EXPECT_EQ(reading.shown, c.shown) << c.name;
        EXPECT_LT(waited, 20s) << c.name << ": the wait ran to its time-out";
        fs::remove_all(perch);
    }
}

TEST_F(InboxTest, WaitEndsAtItsTimeOutAndShowsWhatIsThere) {
    const fs::path inbox = inbox_of("bob");
    fs::create_directories(inbox);
    std::thread writer([&] { write_file(inbox / ".1.tmp", "still being written"); });
    EXPECT_TRUE(read("bob", {.wait = 300ms}).shown.empty());
    writer.join();
    deliver(inbox, "1.msg", "there already\n");
    EXPECT_EQ(read("bob", {.wait = 30s}).shown, (std::vector<InboxMessage>{{"", "there already", "1.msg"}}));
}

}  // namespace
