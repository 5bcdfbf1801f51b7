// End-to-end tests of the built `mirl` tool: each case runs it as a child process against
// the fixture's home and checks standard output, standard error and the exit status.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/command_run.hpp"
#include "support/temp_home.hpp"

namespace {

using testing_support::write_file;
using Result = testing_support::CommandResult;

// Runs the built tool as a child process with given arguments, standard input and extra
// environment, and compares its exit status and output, mostly to the byte. Tests arrange perches
// by writing files straight into the fixture's home, or by earlier runs of the tool, and then look
// at the spool rows and files left on disk. Runs within one test share that home, so the order of
// the cases matters: a later one sees what an earlier one stored, read or removed. Each test
// starts from a home of its own.
Result run_mirl(std::vector<std::string> args, const std::string& input = "",
                const std::vector<std::string>& extra_env = {}) {
    // `args` is a copy, so the program's path can be put in front without changing the caller's
    // list, which is still used for failure messages.
    args.insert(args.begin(), MIRL_CLI_PATH);
    return testing_support::run_command(args, extra_env, std::chrono::seconds(60), input);
}

// Renders the command for a failure message. Each argument is quoted so that blank ones stay
// visible: {"send", "bob", " "} becomes mirl 'send' 'bob' ' '.
std::string describe(const std::vector<std::string>& args) {
    std::string text = "mirl";
    for (const std::string& arg : args) text += " '" + arg + "'";
    return text;
}

// One run and its complete result. `out` and `err` are compared whole, so an empty string demands
// that nothing was printed there.
struct Expected {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

class CliTest : public testing_support::TempHome {
protected:
    // Runs the cases in the order given, against the same home. A mismatch is recorded without
    // stopping, so the remaining cases still run and one call can report several failures.
    void expect_runs(const std::vector<Expected>& cases) {
        for (const Expected& c : cases) {
            Result run = run_mirl(c.args);
            EXPECT_EQ(run.status, c.status) << describe(c.args);
            EXPECT_EQ(run.out, c.out) << describe(c.args);
            EXPECT_EQ(run.err, c.err) << describe(c.args);
        }
    }

    // (from_id, body) of every spool row of the perch, oldest first.
    std::vector<testing_support::SpoolRow> spool_rows(const std::string& id) const {
        // An unreadable spool fails the test here and then yields no rows, so the caller's
        // comparison can go on instead of using a missing value.
        auto rows = testing_support::read_spool_rows(spool_file(id));
        EXPECT_TRUE(rows) << id << ": spool cannot be read";
        return rows.value_or(std::vector<testing_support::SpoolRow>{});
    }
};

TEST_F(CliTest, SendReportsEachStatusWithItsExitCode) {
    // bob has a perch but no running listener, so messages to him are queued; ghost has no perch
    // at all.
    make_perch("bob");
    expect_runs({
        {{"send", "--json", "ghost", "hi"}, 3, "{\"target\":\"ghost\",\"status\":\"no_perch\",\"queued\":false}\n", ""},
        {{"send", "ghost", "hi"}, 3, "", "mirl: no perch named ghost\n"},
        {{"send", "--json", "bob", " ", "\t"}, 4,
         "{\"target\":\"bob\",\"status\":\"empty_message\",\"queued\":false}\n", ""},
        {{"send", "bob", "  "}, 4, "", "mirl: the message is empty; nothing sent\n"},
        {{"send", "--json", "bob", "hello", "there"}, 0,
         "{\"target\":\"bob\",\"status\":\"queued\",\"queued\":true}\n", ""},
        {{"send", "bob", "again"}, 0, "queued for bob\n", ""},
    });
    // Sending to an unknown id must not create its perch, or the next send would find one and
    // queue.
    EXPECT_FALSE(std::filesystem::exists(mirlery() / "ghost"));
    using Row = std::pair<std::string, std::string>;
    // Two rows for four sends to bob: the blank messages stored nothing. Separate arguments are
    // joined with one space, and the sender is empty because neither --from nor MIRL named one.
    EXPECT_EQ(spool_rows("bob"), (std::vector<Row>{{"", "hello there"}, {"", "again"}}));
}

TEST_F(CliTest, SendReadsTheBodyFromStandardInputOnlyForALoneDash) {
    make_perch("bob");
    // Blanks around the whole body are trimmed and the line break inside is kept, which gives
    // "line one\nline two" in the spool.
    Result piped = run_mirl({"send", "--json", "bob", "-"}, "  line one\nline two\n");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "{\"target\":\"bob\",\"status\":\"queued\",\"queued\":true}\n");
    // Among other words the dash is an ordinary word and standard input plays no part: the body
    // stored is "a - b".
    Result worded = run_mirl({"send", "bob", "a", "-", "b"}, "ignored");
    EXPECT_EQ(worded.status, 0) << worded.err;
    // Input of nothing but white space counts as an empty message, with the same status 4 as blank
    // arguments.
    Result blank = run_mirl({"send", "bob", "-"}, " \n");
    EXPECT_EQ(blank.status, 4);

    using Row = std::pair<std::string, std::string>;
    EXPECT_EQ(spool_rows("bob"), (std::vector<Row>{{"", "line one\nline two"}, {"", "a - b"}}));
}

// Standard input may never end: a message read from it is bounded, and one over the bound is
// refused before anything is sent or stored, by send and ring alike.
TEST_F(CliTest, StandardInputOverSixtyFourMebibytesIsRefused) {
    make_perch("bob");
    // One byte over the bound: 64 * 1024 * 1024 is 67108864, and this holds 67108865.
    const std::string over(64 * 1024 * 1024 + 1, 'x');
    for (const std::string command : {"send", "ring"}) {
        Result run = run_mirl({command, "bob", "-"}, over);
        EXPECT_EQ(run.status, 2) << command;
        EXPECT_EQ(run.out, "") << command;
        EXPECT_EQ(run.err, "mirl: the message on standard input is longer than 64 MiB\n") << command;
    }
    // Not even an empty spool may be left, so the refusal has to come before the spool is opened.
    EXPECT_FALSE(std::filesystem::exists(spool_file("bob")));
    // The single entry is bob's own perch. A ring that had got further would have added a second.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mirlery()), {}), 1);  // no reply perch

}

TEST_F(CliTest, SendTakesTheSenderFromMirlUnlessFromIsGiven) {
    make_perch("bob");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    // The three cases in turn: MIRL alone names the sender, --from wins over MIRL, and with
    // neither the sender is stored empty.
    const Case cases[] = {
        {{"send", "bob", "one"}, {"MIRL=alice"}},
        {{"send", "--from", "carol", "bob", "two"}, {"MIRL=alice"}},
        {{"send", "bob", "three"}, {}},
    };
    for (const Case& c : cases) {
        Result run = run_mirl(c.args, "", c.env);
        EXPECT_EQ(run.status, 0) << describe(c.args) << ": " << run.err;
    }
    using Row = std::pair<std::string, std::string>;
    EXPECT_EQ(spool_rows("bob"),
              (std::vector<Row>{{"alice", "one"}, {"carol", "two"}, {"", "three"}}));
}

// Input that cannot be stored, or reported, faithfully is refused with status 2 before anything
// is queued, sent or removed, so that a caller who retries never has the work done twice.
TEST_F(CliTest, InputThatCannotBeKeptFaithfullyIsRefusedBeforeAnythingHappens) {
    using namespace std::string_literals;
    make_perch("bob");
    // The odd id has a real perch, so the refusals below are due to its name and not to a missing
    // target.
    const std::filesystem::path odd = make_perch("\xFF");
    const std::string not_json = " is not valid UTF-8, so the outcome cannot be written as JSON\n";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err;
    };
    // In "caf\xC3" the last byte opens a two-byte UTF-8 character whose second byte is missing.
    // The NUL case goes through standard input, because a program argument ends at its first NUL,
    // and the s suffix makes the string keep the bytes after it.
    const Case cases[] = {
        {{"send", "bob", "caf\xC3"}, "", "mirl: the message is not valid UTF-8\n"},
        {{"send", "bob", "-"}, "a\0b"s, "mirl: the message holds a NUL byte\n"},
        {{"send", "--from", "\xFF", "bob", "hi"}, "", "mirl: the sender id is not valid UTF-8\n"},
        {{"send", "--json", "\xFF", "hi"}, "", "mirl: the target" + not_json},
        {{"stop", "--json", "\xFF"}, "", "mirl: the id" + not_json},
    };
    for (const Case& c : cases) {
        Result run = run_mirl(c.args, c.input);
        EXPECT_EQ(run.status, 2) << describe(c.args);
        EXPECT_EQ(run.out, "") << describe(c.args);
        EXPECT_EQ(run.err, c.err) << describe(c.args);
    }
    // No spool file exists for either perch, so the refused sends stopped before they opened one.
    EXPECT_FALSE(std::filesystem::exists(mirlery() / "bob" / "spool.db"));
    EXPECT_FALSE(std::filesystem::exists(odd / "spool.db"));
    // The refused stop left the perch's directory in place.
    EXPECT_TRUE(std::filesystem::is_directory(odd));

    // Without --json the same target is fine: the text output shows it lossily.
    expect_runs({{{"send", "\xFF", "hi"}, 0, "queued for \xEF\xBF\xBD\n", ""}});
}

TEST_F(CliTest, ListOnAnEmptyMirlery) {
    // Having nothing to list is an ordinary result with status 0. The JSON form keeps both arrays,
    // so a reader need not test for missing keys.
    expect_runs({
        {{"list", "--json"}, 0, "{\"online\":[],\"offline\":[]}\n", ""},
        {{"list"}, 0, "no perches\n", ""},
    });
}

TEST_F(CliTest, ListShowsOnlineAndOfflinePerches) {
    // The `ready` file alone makes a online; without an info.json its state is "unknown".
    write_file(make_perch("a") / "ready", "");
    write_file(make_perch("b") / "info.json",
               testing_support::info_json(std::to_string(testing_support::dead_pid()), "listener"));
    // c names pid 1, which is a running process, but has no `ready` file. It appears in none of
    // the outputs expected below, neither as online nor as offline.
    write_file(make_perch("c") / "info.json", testing_support::info_json("1", "working"));
    // Stored in b's spool, as b is offline; this is the 1 that b shows as pending.
    ASSERT_EQ(run_mirl({"send", "b", "waiting"}).status, 0);
    // Delivered to a but not yet shown: two messages; a temporary and a claimed one are not waiting.
    for (const char* name : {"1.msg", "2.msg", ".3.tmp", ".claim-1-x/4.msg"}) write_file(home() / "mirlery" / "a" / "inbox" / name, "hi\n");

    // "pending" counts the spool and not the inbox: a has two messages in its inbox and still 0
    // pending. The inbox count stands in the text table alone.
    const std::string a = R"({"id":"a","pending":0,"state":"unknown","online":true,"is_live":false})";
    const std::string b = R"({"id":"b","pending":1,"state":"listener","online":false,"is_live":false})";
    expect_runs({
        {{"list", "--json"}, 0, "{\"online\":[" + a + "],\"offline\":[" + b + "]}\n", ""},
        {{"list", "--online", "--json"}, 0, "{\"online\":[" + a + "],\"offline\":[]}\n", ""},
        {{"list", "--live", "--json"}, 0, "{\"online\":[],\"offline\":[]}\n", ""},
        {{"list"},
         0,
         "ID  STATE     CLIENT  ONLINE  LIVE  PENDING  INBOX\n"
         "a   unknown   -       yes     no    0        2\n"
         "b   listener  -       no      no    1        0\n",
         ""},
    });
}

TEST_F(CliTest, Stop) {
    // Leaving out both ID and --all gives status 1, also with --json, and the message still goes
    // to standard error as text. Stopping an id that has no perch succeeds, so a caller may repeat
    // a stop without harm.
    expect_runs({
        {{"stop"}, 1, "", "mirl: stop requires an ID or --all\n"},
        {{"stop", "--json"}, 1, "", "mirl: stop requires an ID or --all\n"},
        {{"stop", "--json", "ghost"}, 0, "{\"stopped\":[\"ghost\"],\"mode\":\"single\"}\n", ""},
        {{"stop", "ghost"}, 0, "stopped ghost\n", ""},
        {{"stop", "--all", "--json"}, 0, "{\"stopped\":[],\"mode\":\"all\"}\n", ""},
        {{"stop", "--all"}, 0, "nothing to stop\n", ""},
    });
}

TEST_F(CliTest, ForgetSaysWhatItDidOrWhatItLeftWithItsExitCode) {
    // The pid belongs to no running process, so these perches look like those of agents that have
    // ended.
    const std::string stopped = testing_support::info_json(std::to_string(testing_support::dead_pid()), "listener");
    write_file(make_perch("gone") / "info.json", stopped);
    write_file(make_perch("full") / "info.json", stopped);
    write_file(mirlery() / "full" / "inbox" / "1.msg", "hi\n");
    // Together with the file above, full now holds one message in its inbox and one in its spool,
    // the two counts its refusal must report.
    ASSERT_EQ(run_mirl({"send", "full", "queued"}).status, 0);
    write_file(make_perch("busy") / "ready", "");
    // Status 6 stands for a refusal, either because messages are held or because the agent is
    // online, and 3 for a perch that does not exist. The order matters at the end: the first run
    // forgets gone, so the second one finds no perch.
    expect_runs({
        {{"forget", "ghost"}, 3, "", "mirl: no perch named ghost\n"},
        {{"forget", "--json", "ghost"}, 3, R"({"id":"ghost","status":"no_perch","inbox":0,"spool":0})" "\n", ""},
        {{"forget", "full"}, 6, "", "mirl: full still holds 1 message in its inbox and 1 in its spool; not forgotten\n"},
        {{"forget", "--json", "full"}, 6, R"({"id":"full","status":"holds_messages","inbox":1,"spool":1})" "\n", ""},
        {{"forget", "busy"}, 6, "", "mirl: busy is online: stop it first\n"},
        {{"forget", "gone"}, 0, "forgot gone\n", ""},
        {{"forget", "--json", "gone"}, 3, R"({"id":"gone","status":"no_perch","inbox":0,"spool":0})" "\n", ""},
    });
    // Two refused attempts must have left the message where it was.
    EXPECT_TRUE(std::filesystem::exists(mirlery() / "full" / "inbox" / "1.msg"));
}

TEST_F(CliTest, DoctorExitsOneOnlyWhenACheckFailed) {
    // A fresh home lacks the layout's directories: "vesk layout" fails.
    Result fresh = run_mirl({"doctor", "--json"});
    EXPECT_EQ(fresh.status, 1);
    EXPECT_TRUE(fresh.out.starts_with(R"({"checks":[{"name":"vesk layout","status":"fail",)")) << fresh.out;
    // A single failed check is enough for status 1.
    EXPECT_TRUE(fresh.out.ends_with(",\"fail_count\":1}\n")) << fresh.out;
    EXPECT_EQ(fresh.err, "");
    EXPECT_EQ(run_mirl({"doctor"}).status, 1);

    // Creates the directories by hand, not with `mirl init`, so this test depends on the doctor
    // alone.
    for (const char* dir : {"mirlery", "status", "psyches/tracked", "pulses", "logs_latest"})
        std::filesystem::create_directories(home() / dir);
    Result whole = run_mirl({"doctor", "--json"});
    EXPECT_EQ(whole.status, 0) << whole.out;
    // One check still warns here and the status is 0 all the same: a warning does not count as a
    // failure.
    EXPECT_TRUE(whole.out.ends_with(R"("pass_count":5,"warn_count":1,"fail_count":0})" "\n")) << whole.out;
    Result text = run_mirl({"doctor"});
    EXPECT_EQ(text.status, 0);
    EXPECT_TRUE(text.out.starts_with("pass  vesk layout ")) << text.out;
    EXPECT_TRUE(text.out.ends_with("\n5 pass, 1 warn, 0 fail\n")) << text.out;
}

TEST_F(CliTest, InitMakesTheLayoutTheDoctorAsksFor) {
    // The first doctor run is in text form and ends with the hint about `mirl init`, which follows
    // the line of totals.
    Result before = run_mirl({"doctor"});
    EXPECT_EQ(before.status, 1);
    EXPECT_TRUE(before.out.ends_with(" fail\nrun `mirl init` to create the home's missing directories\n"))
        << before.out;
    // The first run made mirlery and status; JSON keeps the bare finding.
    Result json = run_mirl({"doctor", "--json"});
    EXPECT_TRUE(json.out.starts_with(R"({"checks":[{"name":"vesk layout","status":"fail",)"
                                     R"("detail":"missing: psyches/tracked, pulses, logs_latest"},)"))
        << json.out;
    // The hint is for a person at a terminal; a program reading the JSON gets the finding without
    // it.
    EXPECT_EQ(json.out.find("mirl init"), std::string::npos) << json.out;

    // The second run meets a home that is already complete and must print the same path with
    // status 0, so init can be repeated.
    expect_runs({
        {{"init"}, 0, home().string() + "\n", ""},
        {{"init"}, 0, home().string() + "\n", ""},
        {{"init", "--json"}, 0, R"({"home":")" + home().string() + "\"}\n", ""},
    });
    // With the layout in place the check passes and the hint is gone.
    Result after = run_mirl({"doctor"});
    EXPECT_TRUE(after.out.starts_with("pass  vesk layout ")) << after.out;
    EXPECT_EQ(after.out.find("mirl init"), std::string::npos) << after.out;
}

TEST_F(CliTest, InboxPrintsEachMessageOnceOldestFirst) {
    const std::filesystem::path inbox = make_perch("bob") / "inbox";
    // The first line names the sender and is not part of the text: the outputs below give alice as
    // the sender and "hello" as the message. The second file has no such line and so prints as "no
    // sender".
    write_file(inbox / "1.msg", "__REPLY_TO__:alice\nhello\n");
    // Terminal controls of every kind (C0, C1's CSI and OSC, a bidirectional override) print as '?'.
    write_file(inbox / "2.msg", "two\n\x1b[31mlines \xc2\x9b" "31m \xc2\x9d" "0;t \xe2\x80\xae" "x\n");
    // JSON keeps the controls as escapes, so a program can recover the exact text, while the text
    // output below puts '?' in their place.
    const std::string json_lines = R"({"from":"alice","text":"hello","file":"1.msg"})" "\n"
                                   R"({"from":"","text":"two\n\u001b[31mlines \u009b31m \u009d0;t \u202ex","file":"2.msg"})" "\n";
    // The order carries the test: --peek shows both messages and leaves them, the plain read
    // prints and takes them, and the two reads after that find nothing. An empty inbox says so in
    // text but prints nothing as JSON, where each line is a message.
    expect_runs({
        {{"inbox", "--json", "--peek", "bob"}, 0, json_lines, ""},
        {{"inbox", "bob"}, 0, "from alice\nhello\nno sender\ntwo\n?[31mlines ?31m ?0;t ?x\n", ""},
        {{"inbox", "bob"}, 0, "no messages\n", ""},
        {{"inbox", "--json", "bob"}, 0, "", ""},
        {{"inbox", "ghost"}, 1, "", "mirl: no perch named ghost\n"},
    });

    write_file(inbox / "3.msg", "__REPLY_TO__:carol\nfor whoever $MIRL names\n");
    // No ID is given, so the perch comes from MIRL.
    Result from_env = run_mirl({"inbox", "--json"}, "", {"MIRL=bob"});
    EXPECT_EQ(from_env.status, 0) << from_env.err;
    EXPECT_EQ(from_env.out, R"({"from":"carol","text":"for whoever $MIRL names","file":"3.msg"})" "\n");
    // A read without --peek removes the message's file.
    EXPECT_FALSE(std::filesystem::exists(inbox / "3.msg"));
}

// No JSON output carries a terminal control raw: each is written as its escape, wherever it
// stands (an outcome's field, a message's text in the inbox and in the log).
TEST_F(CliTest, JsonOutputsEscapeEveryTerminalControl) {
    const std::filesystem::path inbox = make_perch("bob") / "inbox";
    const struct {
        std::string raw;
        std::string escaped;
    } controls[] = {
        {"\xC2\x80", R"(\u0080)"}, {"\xC2\x9B", R"(\u009b)"}, {"\xC2\x9F", R"(\u009f)"},
        {"\xD8\x9C", R"(\u061c)"}, {"\xE2\x80\x8E", R"(\u200e)"}, {"\xE2\x80\x8F", R"(\u200f)"},
        {"\xE2\x80\xAA", R"(\u202a)"}, {"\xE2\x80\xAE", R"(\u202e)"}, {"\xE2\x81\xA6", R"(\u2066)"},
        {"\xE2\x81\xA9", R"(\u2069)"},
    };
    // A line logged before controls were escaped in the log holds them raw.
    std::string legacy = R"({"time":"2026-01-02T03:04:05.678Z","from":"a","to":"bob","text":"old)";
    for (const auto& c : controls) legacy += c.raw;
    // Written straight to the file, before the tool has logged anything, so it is the first line
    // that `log` prints.
    write_file(home() / "logs_latest" / "messages.jsonl", legacy + R"(","event":"queued"})" "\n");
    // Each control goes through three ways out: the target field of a send's outcome, a queued
    // message's text in the log, and a message's text in the inbox.
    for (std::size_t i = 0; i < std::size(controls); ++i) {
        const auto& c = controls[i];
        Result sent = run_mirl({"send", "--json", "x" + c.raw, "hi"});
        // No perch has such a name, so the send ends as no_perch, but the outcome must still
        // repeat the target, escaped.
        EXPECT_EQ(sent.out, R"({"target":"x)" + c.escaped + R"(","status":"no_perch","queued":false})" "\n")
            << c.escaped;
        ASSERT_EQ(run_mirl({"send", "bob", "queued" + c.raw + "text"}).status, 0) << c.escaped;
        write_file(inbox / (std::to_string(i) + ".msg"), "__REPLY_TO__:alice\nin" + c.raw + "box\n");
    }
    // Run once after the loop, so the two outputs hold the messages of every control. --peek
    // leaves the inbox as it is.
    const Result log = run_mirl({"log", "--json"});
    const Result read = run_mirl({"inbox", "--json", "--peek", "bob"});
    for (const auto& c : controls) {
        // Absence of the raw bytes is not enough, as a control that was simply dropped would pass
        // too; the two checks below demand the escape in its exact place.
        for (const Result* printed : {&log, &read}) EXPECT_EQ(printed->out.find(c.raw), std::string::npos) << c.escaped;
        EXPECT_NE(log.out.find("\"text\":\"queued" + c.escaped + "text\""), std::string::npos) << c.escaped << log.out;
        EXPECT_NE(read.out.find("\"text\":\"in" + c.escaped + "box\""), std::string::npos) << c.escaped << read.out;
    }
    // The old line's expected text: "old" followed by the ten escapes in the order in which their
    // raw forms were written.
    std::string old_text = "old";
    for (const auto& c : controls) old_text += c.escaped;
    EXPECT_TRUE(log.out.starts_with(R"({"time":"2026-01-02T03:04:05.678Z","from":"a","to":"bob","text":")" + old_text))
        << log.out;
}

// A Windows line end is one line end, even split between two pieces of a long text; a lone
// carriage return stays marked.
TEST_F(CliTest, InboxShowsAWindowsLineEndAsOne) {
    const std::filesystem::path inbox = make_perch("bob") / "inbox";
    // 65535 letters, so the carriage return that follows is byte 65536 of the text, and the line
    // feed opens the next piece. What to print for it cannot be decided until that piece is seen.
    const std::string long_line(64 * 1024 - 1, 'x');  // its CR ends the first 64 KiB piece
    write_file(inbox / "1.msg", "__REPLY_TO__:alice\none\r\ntwo\rthree\n");
    write_file(inbox / "2.msg", "__REPLY_TO__:alice\n" + long_line + "\r\nend\n");
    // The same carriage return at the end of a piece, but followed by a letter. It must come out
    // as '?', so holding it back may not lose it.
    write_file(inbox / "3.msg", "__REPLY_TO__:alice\n" + long_line + "\rend\n");
    expect_runs({{{"inbox", "bob"},
                  0,
                  "from alice\none\ntwo?three\nfrom alice\n" + long_line + "\nend\nfrom alice\n" + long_line +
                      "?end\n",
                  ""}});
}

TEST_F(CliTest, InboxWaitReturnsWithAMessageThatArrivesLater) {
    const std::filesystem::path perch = make_perch("bob");
    std::thread writer([&perch] {
        // Gives the tool time to start waiting. Should it start later than that, it finds the
        // message already there and prints the same line.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        write_file(perch / "inbox" / ".1.tmp", "__REPLY_TO__:alice\nlate\n");
        // The message gets its final name only when it is complete, so the waiting reader cannot
        // pick up a half-written file.
        std::filesystem::rename(perch / "inbox" / ".1.tmp", perch / "inbox" / "1.msg");
    });
    // The wait of 30 seconds is shorter than the 60 that run_mirl allows, so a message that is
    // never noticed ends the tool's own wait first.
    Result run = run_mirl({"inbox", "--json", "--wait", "30", "bob"});
    writer.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, R"({"from":"alice","text":"late","file":"1.msg"})" "\n");
}

TEST_F(CliTest, UsageErrorsExitTwoWithTheUsageOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    // bob has no perch in this home, yet the --wait cases complain about the number: arguments are
    // checked before the perch is looked up. "inf" is refused along with -1, as it lies outside
    // the range.
    const Case cases[] = {
        {{}, "mirl: A subcommand is required"},
        {{"frob"}, "mirl: unknown command: frob"},
        {{"list", "--bogus"}, "mirl: The following argument was not expected: --bogus"},
        {{"send"}, "mirl: TARGET is required"},
        {{"send", "bob"}, "mirl: MESSAGE is required"},
        {{"inbox"}, "mirl: ID is required"},
        {{"inbox", "--wait", "-1", "bob"}, "mirl: --wait: SECONDS must be a number from 0 to 1000000000"},
        {{"inbox", "--wait", "inf", "bob"}, "mirl: --wait: SECONDS must be a number from 0 to 1000000000"},
    };
    for (const Case& c : cases) {
        Result run = run_mirl(c.args);
        EXPECT_EQ(run.status, 2) << describe(c.args);
        EXPECT_EQ(run.out, "") << describe(c.args);
        // The specific complaint has to be the complete first line; the usage text after it is
        // checked just for its opening words, so it can change freely.
        EXPECT_TRUE(run.err.starts_with(c.first_line + "\n")) << describe(c.args) << ": " << run.err;
        EXPECT_NE(run.err.find("Usage: mirl"), std::string::npos) << describe(c.args);
    }
}

TEST_F(CliTest, HelpAndVersionGoToStandardOutput) {
    // Alone, --version is answered before the parser is built; after it, by the parser.
    const std::regex version_line("mirl [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit ([0-9a-f]{7,40}|unknown)\\)\n");
    Result version = run_mirl({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_TRUE(std::regex_match(version.out, version_line)) << version.out;
    // With a further word the parser answers, and --version wins over the complaint that send
    // lacks its TARGET. The output must equal that of the short way.
    Result parsed = run_mirl({"--version", "send"});
    EXPECT_EQ(parsed.status, 0);
    EXPECT_EQ(parsed.out, version.out);

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> mentions;
    };
    // Lists words and not whole texts, so help may be reworded as long as each option and argument
    // is still named.
    const Case cases[] = {
        {{"--help"}, {"Usage: mirl", "send", "list", "stop", "doctor", "--version"}},
        {{"send", "--help"}, {"Usage: mirl send", "--from", "--json", "TARGET", "MESSAGE"}},
        {{"list", "--help"}, {"--online", "--live", "--psyche"}},
        {{"stop", "--help"}, {"--all", "ID"}},
        {{"doctor", "--help"}, {"--fix"}},
        {{"--help"}, {"init", "inbox"}},
        {{"inbox", "--help"}, {"--json", "--peek", "--wait", "SECONDS", "ID", "MIRL"}},
    };
    for (const Case& c : cases) {
        Result run = run_mirl(c.args);
        EXPECT_EQ(run.status, 0) << describe(c.args);
        // Help that was asked for is a normal result, so it goes to standard output with status 0,
        // unlike the usage shown after an error.
        EXPECT_EQ(run.err, "") << describe(c.args);
        for (const std::string& word : c.mentions)
            EXPECT_NE(run.out.find(word), std::string::npos) << describe(c.args) << " lacks " << word;
    }
}

}  // namespace
