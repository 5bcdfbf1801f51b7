/*
 * Exercises reading an inbox at two levels: in process, through mirl::read_inbox and the record
 * and JSON helpers, and from outside, by running the mirl command in a child process. Messages are
 * planted with deliver, and read gathers what the callback was given together with the error. The
 * in-process cases compare that with the files left in the directory, since a message that has
 * been shown is removed unless the reader is peeking. The command cases measure peak memory and
 * compare the lines printed by several processes at once with the messages delivered.
 */
#include "mirl/inbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.hpp"
#include "common/text.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace inbox {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InboxMessage; elsewhere a failed comparison would print raw bytes.
void PrintTo(const InboxMessage& m, std::ostream* os) {
    *os << "{from=" << m.from << " text=" << m.text << " file=" << m.file << "}";
}
}  // namespace inbox

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

using inbox::InboxMessage;
using testing_support::read_file;
using testing_support::write_file;

// Stores a message the way the wrapper does: a dot-named temporary file renamed into place.
void deliver(const fs::path& inbox, const std::string& name, const std::string& content) {
    fs::create_directories(inbox);
    // The name already carries its .msg ending, so 1.msg is written as .1.msg.tmp. A rename within
    // one directory is atomic: a waiting reader sees no message or a whole one.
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

// Collects what read_inbox shows for one perch. The callback refuses once refuse_at messages have
// been taken, so 1 accepts the first and turns down the second; the default is out of reach. The
// returned count is compared with the list only on success, as an error carries no count.
Reading read(const std::string& id, mirl::InboxOptions options = {}, std::size_t refuse_at = SIZE_MAX) {
    Reading reading;
    auto count = mirl::read_inbox(id, options, [&](const InboxMessage& message) {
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
    // One line feed is cut from the end, so text that ends in its own keeps it after framing. A
    // sender is recognised only at the very start of the record, and without a line feed after it
    // the text is empty. Malformed bytes become U+FFFD: in C3 28 the C3 is replaced, while 28
    // survives as an opening bracket.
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
        const InboxMessage message = inbox::parse_message(c.content);
        EXPECT_EQ(message.from, c.from) << c.content;
        EXPECT_EQ(message.text, c.text) << c.content;
        EXPECT_EQ(message.file, "") << c.content;
    }
}

TEST(InboxMessage, JsonKeepsItsKeyOrderAndEscapes) {
    EXPECT_EQ(inbox::to_json({"alice", "hello", "1.msg"}), R"({"from":"alice","text":"hello","file":"1.msg"})");
    // The expected line is in three pieces because a raw literal would keep \xEF as four
    // characters. In the raw pieces \n and \t are meant as two characters each, as JSON spells
    // them.
    EXPECT_EQ(inbox::to_json({"", "say \"hi\"\n\tnow \xEF\xBF\xBD", "2.msg"}),
              R"({"from":"","text":"say \"hi\"\n\tnow )" "\xEF\xBF\xBD" R"(","file":"2.msg"})");
    // Whatever the fields hold, the line is the one a JSON library writes for the same object.
    for (const InboxMessage& m : {InboxMessage{"a.ring-1", "", "3.msg"}, InboxMessage{"b", "\x01\x7f\\/\u00e9", "\"q\".msg"}}) {
        EXPECT_EQ(inbox::to_json(m),
                  nlohmann::ordered_json({{"from", m.from}, {"text", m.text}, {"file", m.file}}).dump())
            << m.text;
    }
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
    // The entries from here on are no finished messages and have to stay: a temporary, another
    // ending, a directory and a link. Both the temporary and 0-link.msg sort ahead of the real
    // ones, so a slip would show first.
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

    // 1.msg is shown and removed, 2.msg is refused and kept, and 3.msg is not reached. The refusal
    // comes back as an error even though one message was shown.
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
    // Ids that are not plain names of real perch directories get the same answer as an absent
    // perch: .. and a/b are not followed as paths, and alias is refused for being a link. A perch
    // that merely has no inbox yet is no error and shows nothing.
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
    // deliver makes the inbox if it is absent, so in the second case the directory and the message
    // appear in quick succession, and the waiting reader must not miss a message that came before
    // it turned to the new directory.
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
    // Already there before the wait starts, so no change will announce it; the reader has to look
    // first.
    deliver(inbox, "1.msg", "there already\n");
    EXPECT_EQ(read("bob", {.wait = 30s}).shown, (std::vector<InboxMessage>{{"", "there already", "1.msg"}}));
}

TEST(InboxMessage, JsonPiecesEscapeAsTheWholeStringDoes) {
    const std::string texts[] = {
        "plain", "say \"hi\"\\ now\n\ttab", std::string("\x01\x1f\x7f nul \0 end", 13),
        "\xE2\x82\xAC\xF0\x9F\x98\x80 \xC3\xA9", "",
    };
    for (const std::string& text : texts) {
        const std::string whole = nlohmann::json(text).dump();
        EXPECT_EQ("\"" + inbox::json_string_piece(text) + "\"", whole) << text;
        // Cut at every character boundary: the pieces' escapes join into the whole's.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            // Skips cuts inside a character, where the next byte has the form 10xxxxxx. The euro
            // sign E2 82 AC is cut before E2 and after AC, but not before 82 or AC. The size test
            // comes first because there is no byte at the end to look at.
            if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;
            const std::string joined = inbox::json_string_piece(text.substr(0, cut)) +
                                       inbox::json_string_piece(text.substr(cut));
            EXPECT_EQ("\"" + joined + "\"", whole) << text << " cut at " << cut;
        }
    }
}

// `mirl ARGS...` in a child with its standard output in `out`; the exit status and the child's
// peak resident memory in KiB, or nullopt when it ran past `limit` (it is then killed).
struct Finished {
    int status;
    long max_rss_kib;
};
std::optional<Finished> run_mirl(const std::vector<std::string>& args, const fs::path& out,
                                 std::chrono::seconds limit = 120s) {
    // Under AddressSanitizer freed memory waits in a quarantine of 256 MiB before it is reused,
    // which would make any peak measured here the quarantine's; other builds ignore the
    // variable. Built before the fork: the child may only exec.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Two entries of one name would leave it open which the child obeys, so an inherited one
        // is dropped before the new one is added.
        if (!std::string_view(*entry).starts_with("ASAN_OPTIONS=")) env.emplace_back(*entry);
    }
    env.emplace_back("ASAN_OPTIONS=quarantine_size_mb=1:detect_leaks=1");
    // Pointers are taken once env is complete, because a growing vector moves its strings and
    // would leave them dangling.
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(MIRL_CLI_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        // The close-on-exec flag stays with fd and is not copied by dup2, so the command keeps
        // just its standard output. The codes 126 and 127 tell a failed set-up from a failed exec,
        // and _exit leaves the parent's buffers and exit handlers alone.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
        ::execve(MIRL_CLI_PATH, argv.data(), envp.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t ended = ::wait4(pid, &status, WNOHANG, &usage);
        if (ended == pid) {
            // A signal is reported as 128 plus its number, so SIGKILL, 9, gives 137 and cannot
            // pass for an exit status of 0.
            return Finished{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss};
        }
        if (ended < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            (void)::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
}

TEST_F(InboxTest, JsonOfTheLargestMessageStaysInAFewMiB) {
    // A block with characters to escape and characters of several bytes, repeated to 64 MiB.
    std::string block = "say \"hi\"\\\n\t\x01 \xE2\x82\xAC\xF0\x9F\x98\x80 ";
    while (block.size() < 1000) block += "filler ";
    // The first 21 bytes plus 140 fillers of 7 make a block of 1001 bytes, and 67108864 / 1001
    // gives 67041 repeats. The odd length keeps shifting against a buffer sized by a power of two,
    // so buffer ends fall at changing places, even inside characters.
    const std::size_t repeats = (64u << 20) / block.size();
    const fs::path inbox = inbox_of("bob");
    fs::create_directories(inbox);
    const std::string name = "00000000000000000001-0000000001-0000000001.msg";
    {
        std::ofstream file(inbox / name, std::ios::binary);
        file << "__REPLY_TO__:alice\n";
        for (std::size_t i = 0; i < repeats; ++i) file << block;
        file << "\n";
    }

    const fs::path out = home() / "out.json";
    const auto run = run_mirl({"inbox", "--json", "bob"}, out);
    ASSERT_TRUE(run) << "mirl inbox ended";
    EXPECT_EQ(run->status, 0);
    // The sanitizers' shadow memory and allocator add tens of MiB of their own; the message
    // held whole, as before, took 750 MiB.
#ifdef MIRL_SANITIZED
    constexpr long kMostKib = 160 * 1024;
#else
    // 32 MiB is half the size of the message, so holding it whole cannot pass.
    constexpr long kMostKib = 32 * 1024;
#endif
    EXPECT_LT(run->max_rss_kib, kMostKib) << "peak resident memory in KiB";
    EXPECT_FALSE(fs::exists(inbox / name));

    const std::string head = R"({"from":"alice","text":")";
    const std::string escaped = inbox::json_string_piece(block);
    const std::string tail = R"(","file":")" + name + "\"}\n";
    // One escaped block is 1011 bytes: five characters gain one byte each and \x01 becomes six.
    // Hence 24 + 67041 * 1011 + 59 = 67778534. Checking the size first means the reads below
    // cannot run short.
    ASSERT_EQ(fs::file_size(out), head.size() + repeats * escaped.size() + tail.size());
    std::ifstream in(out, std::ios::binary);
    std::string chunk(head.size(), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    EXPECT_EQ(chunk, head);
    chunk.resize(escaped.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < repeats; ++i) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (chunk != escaped) ++differing;
    }
    EXPECT_EQ(differing, 0u) << "blocks printed other than escaped whole";
    chunk.resize(tail.size());
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    EXPECT_EQ(chunk, tail);
}

TEST_F(InboxTest, TwoReadersAndAPeekerAtOnceShowEachMessageOnce) {
    const fs::path inbox = inbox_of("bob");
    std::set<std::string> expected;
    for (int n = 0; n < 200; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "%020d-0000000001-%010d.msg", n + 1, n);
        deliver(inbox, name, common::frame_message("alice", "message " + std::to_string(n)));
        expected.insert(nlohmann::ordered_json{{"from", "alice"}, {"text", "message " + std::to_string(n)}, {"file", name}}.dump());
    }
    const std::vector<std::vector<std::string>> commands = {
        {"inbox", "--json", "bob"}, {"inbox", "--json", "bob"}, {"inbox", "--json", "--peek", "bob"}};
    const int failures = testing_support::failures_when_run_at_once(3, [&](int i) {
        const auto run = run_mirl(commands[static_cast<std::size_t>(i)], home() / ("out" + std::to_string(i)));
        return run && run->status == 0;
    });
    ASSERT_EQ(failures, 0);

    // A multiset keeps repeats, so a message printed by both readers would show as a surplus line
    // and a lost one as a gap.
    std::multiset<std::string> read_lines;
    for (const char* reader : {"out0", "out1"}) {
        std::ifstream in(home() / reader);
        for (std::string line; std::getline(in, line);) read_lines.insert(line);
    }
    EXPECT_EQ(read_lines, std::multiset<std::string>(expected.begin(), expected.end()));
    std::ifstream peeked(home() / "out2");
    // How many lines the peeker gets depends on how fast the readers remove files; each line it
    // does print has to be a whole message.
    for (std::string line; std::getline(peeked, line);) EXPECT_TRUE(expected.contains(line)) << line;
    EXPECT_TRUE(names_in(inbox).empty());
}

}  // namespace
