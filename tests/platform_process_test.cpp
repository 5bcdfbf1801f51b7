// The floor's processes, through its interface only: a child and everything it starts ended
// together, an exited child that is not reaped yet counted dead, a process told from another
// that took its id, and what can be read of a process. The same tables on Windows, where a
// helper program stands in for the shell scripts (tests/support/win32/process_helper.cpp).

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.hpp"
#include "platform/files.hpp"
#include "platform/lock.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#ifdef _WIN32
#include "platform/random.hpp"
#include "platform/utf16.hpp"
#else
#include "support/temp_home.hpp"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Pid;

#ifdef _WIN32
// What these tests take of TempHome, which is not built for Windows: a folder of their own.
class Scratch : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("mirl-process-" + platform::random_hex(8).value_or("x"));
        std::filesystem::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::filesystem::path& home() const { return root_; }

  private:
    std::filesystem::path root_;
};

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// The helper beside this test program, with `words` after its path.
std::vector<std::string> helper(std::vector<std::string> words) {
    const auto self = platform::self_executable();
    words.insert(words.begin(), self ? (self->parent_path() / "process_helper.exe").string() : "process_helper.exe");
    return words;
}
// Commands get this process's environment: a Windows program may need SystemRoot and the like.
std::vector<std::string> command_environment() { return platform::own_environment(); }
#else
using Scratch = testing_support::TempHome;
std::string read_text(const std::filesystem::path& file) { return testing_support::read_file(file); }
void write_text(const std::filesystem::path& file, const std::string& text) { testing_support::write_file(file, text); }
std::vector<std::string> sh(const std::string& script) { return {"sh", "-c", script}; }
std::vector<std::string> command_environment() { return {"PATH=/usr/bin:/bin"}; }
#endif

// A command that waits, for long enough, until it is ended.
std::vector<std::string> sleeper() {
#ifdef _WIN32
    return helper({"sleep"});
#else
    return {"sleep", "1000"};
#endif
}

// A started command that is ended with its group and reaped, by its id, however the test ends.
class Started {
  public:
#ifndef _WIN32
    explicit Started(const std::string& script) : Started(sh(script)) {}
#endif
    explicit Started(const std::vector<std::string>& command) {
        auto pid = platform::start_command(command, command_environment(), platform::Terminal{});
        if (pid) pid_ = *pid;
        else error_ = pid.error().text;
    }
    ~Started() {
        if (pid_ == 0) return;
        platform::kill_group(pid_);
        (void)platform::reap(pid_);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    Pid pid() const { return pid_; }
    const std::string& error() const { return error_; }
    // Waits (bounded) for the command to end, leaving it unreaped.
    bool ended_within(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (platform::child_state(pid_) != platform::ChildState::Ended) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    int reap() {
        const int status = platform::reap(pid_);
        pid_ = 0;
        return status;
    }

  private:
    Pid pid_ = 0;
    std::string error_;
};

// Waits (bounded) for a file a command writes, and reads the pid in it.
Pid pid_written(const std::filesystem::path& file) {
    for (int i = 0; i < 500; ++i) {
        const std::string text = read_text(file);
        if (!text.empty() && text.back() == '\n') return static_cast<Pid>(std::stoul(text));
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

bool gone_within(Pid pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (platform::pid_alive(pid)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The words of a command just started. Wine departs from Windows here: its new process fills in
// its own parameters block, so for a moment after the start its command line cannot be read or
// reads empty (Windows writes it before CreateProcessW returns): read again, bounded, until it
// holds words.
std::optional<std::vector<std::string>> arguments_of_started(Pid pid) {
    auto seen = platform::arguments_of(pid);
    for (int i = 0; i < 200 && (!seen || seen->empty()); ++i) {
        std::this_thread::sleep_for(10ms);
        seen = platform::arguments_of(pid);
    }
    return seen;
}

// Waits (bounded) for `signal` to be read from `queue`: a child's end is reported by a thread of
// the system's on Windows, a moment after the child is seen to have ended.
bool arrives_within(platform::SignalQueue& queue, platform::Signal signal, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        const auto arrived = queue.read();
        if (std::ranges::find(arrived, signal) != arrived.end()) return true;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

class PlatformProcessTest : public Scratch {
  protected:
    void SetUp() override {
        Scratch::SetUp();
        std::filesystem::create_directories(home());
    }
    platform::SignalScope signals_;
};

#ifndef _WIN32
// The command leaves a child of its own; ending the group ends that child too, whether the group
// was asked or forced, and whether the child minds being asked.
TEST_F(PlatformProcessTest, ACommandAndWhatItStartedEndTogether) {
    const struct {
        const char* name;
        const char* child;  // started in the background by the command
        bool force;
        int status;
    } cases[] = {
        {"asked, all comply", "exec sleep 1000", false, 128 + 15},
        {"forced, the child would ignore a request", "trap '' TERM; exec sleep 1000", true, 128 + 9},
    };
    for (const auto& c : cases) {
        const auto left = home() / (std::string(c.name) + ".pid");
        Started command("(" + std::string(c.child) + ") & echo $! > '" + left.string() + "'; wait");
        ASSERT_NE(command.pid(), 0u) << c.name << ": " << command.error();
        const Pid child = pid_written(left);
        ASSERT_NE(child, 0u) << c.name;
        ASSERT_TRUE(platform::pid_alive(child)) << c.name;
        if (c.force) platform::kill_group(command.pid());
        else platform::signal_group(command.pid(), platform::Signal::Terminate);
        ASSERT_TRUE(command.ended_within(5s)) << c.name;
        EXPECT_EQ(command.reap(), c.status) << c.name;
        EXPECT_TRUE(gone_within(child, 5s)) << c.name << ": pid " << child;
    }
}
#else
// The command leaves a child of its own; ending the group (the command's job) ends that child
// too, though nothing of ours started it, whether the group was asked or forced. A command that
// does not watch for a request gets Ctrl-Break where there is a console (and ends by its
// default, as after Ctrl-C), else its group ends at once with the status SIGTERM leaves.
TEST_F(PlatformProcessTest, ACommandAndWhatItStartedEndTogether) {
    const struct {
        const char* name;
        bool force;
        std::vector<int> statuses;
    } cases[] = {
        {"asked", false, {128 + 15, 128 + 2}},
        {"forced", true, {128 + 9}},  // the status SIGKILL leaves on POSIX
    };
    for (const auto& c : cases) {
        const auto left = home() / (std::string(c.name) + ".pid");
        Started command(helper({"parent", left.string()}));
        ASSERT_NE(command.pid(), 0u) << c.name << ": " << command.error();
        const Pid child = pid_written(left);
        ASSERT_NE(child, 0u) << c.name;
        ASSERT_TRUE(platform::pid_alive(child)) << c.name;
        EXPECT_EQ(platform::parent_of(child), command.pid()) << c.name;
        if (c.force) platform::kill_group(command.pid());
        else platform::signal_group(command.pid(), platform::Signal::Terminate);
        ASSERT_TRUE(command.ended_within(5s)) << c.name;
        const int status = command.reap();
        EXPECT_NE(std::ranges::find(c.statuses, status), c.statuses.end()) << c.name << ": " << status;
        EXPECT_TRUE(gone_within(child, 5s)) << c.name << ": pid " << child;
    }
}
#endif

// An exited child is dead before it is reaped, its status is what a shell would say, and the
// end arrives as a signal to read.
TEST_F(PlatformProcessTest, AnExitedChildIsDeadBeforeItIsReaped) {
    const struct {
        const char* script;
        std::vector<std::string> command;
        int status;
    } cases[] = {
#ifdef _WIN32
        {"exit 3", helper({"exit", "3"}), 3},
        // What a console's Ctrl-C or Ctrl-Break leaves when the program does not handle it.
        {"ended by Ctrl-C", helper({"exit", std::to_string(0xC000013AUL)}), 128 + 2},
#else
        {"exit 3", sh("exit 3"), 3},
        {"kill -TERM $$", sh("kill -TERM $$"), 128 + 15},
        {"kill -KILL $$", sh("kill -KILL $$"), 128 + 9},
#endif
    };
    auto queue = platform::SignalQueue::open();
    ASSERT_TRUE(queue) << queue.error().text;
    for (const auto& c : cases) {
        Started command(c.command);
        ASSERT_NE(command.pid(), 0u) << c.script << ": " << command.error();
        ASSERT_TRUE(command.ended_within(5s)) << c.script;
        // On Windows our handle keeps the ended process's object alive: dead all the same.
        EXPECT_FALSE(platform::pid_alive(command.pid())) << c.script;
        EXPECT_TRUE(arrives_within(*queue, platform::Signal::ChildEnded, 5s)) << c.script;
        const Pid pid = command.pid();
        EXPECT_EQ(command.reap(), c.status) << c.script;
        EXPECT_EQ(platform::child_state(pid), platform::ChildState::NotOurs) << c.script;
        // Under Wine an ended process can still be opened for a while: dead by the zero wait.
        EXPECT_FALSE(platform::pid_alive(pid)) << c.script;
    }
    EXPECT_FALSE(platform::pid_alive(0)) << "an id that names a group, or the system's idle process";
}

// A record that keeps a process's start names that process only: an id whose start differs is
// another process that took the id, and is never signalled.
TEST_F(PlatformProcessTest, OnlyTheProcessARecordNamesIsSignalled) {
    const struct {
        const char* name;
        std::int64_t ticks_off;
        bool signalled;
    } cases[] = {
        {"the very process", 0, true},
        {"started a tick later", 1, false},
        {"started a tick earlier", -1, false},
    };
    for (const auto& c : cases) {
        Started command(sleeper());
        ASSERT_NE(command.pid(), 0u) << c.name << ": " << command.error();
        const auto ticks = platform::process_start_ticks(command.pid());
        ASSERT_TRUE(ticks) << c.name;
        const auto named = static_cast<std::uint64_t>(static_cast<std::int64_t>(*ticks) + c.ticks_off);
        EXPECT_EQ(platform::signal_if_started_at(command.pid(), named, platform::Ending::Force), c.signalled) << c.name;
        EXPECT_EQ(command.ended_within(c.signalled ? 5s : 100ms), c.signalled) << c.name;
    }
    EXPECT_FALSE(platform::signal_if_started_at(0, 0, platform::Ending::Force)) << "an id that names a group";
}

// A record written before the process started cannot be about it: the id was taken since.
TEST_F(PlatformProcessTest, OnlyAProcessStartedByTheRecordIsSignalled) {
    const struct {
        const char* name;
        std::chrono::milliseconds written_after_start;
        bool signalled;
    } cases[] = {
        {"written after it started", 1000ms, true},
        {"written before it started", -1000ms, false},
    };
    for (const auto& c : cases) {
        Started command(sleeper());
        ASSERT_NE(command.pid(), 0u) << c.name << ": " << command.error();
        const auto started = platform::process_start_time(command.pid());
        ASSERT_TRUE(started) << c.name;
        EXPECT_EQ(platform::signal_if_started_by(command.pid(), *started + c.written_after_start,
                                                 platform::Ending::Force),
                  c.signalled)
            << c.name;
        EXPECT_EQ(command.ended_within(c.signalled ? 5s : 100ms), c.signalled) << c.name;
    }
}

// What can be read of a process: a child's parent, words and owner, the list of processes, the
// holder of a lock.
TEST_F(PlatformProcessTest, WhatIsKnownOfAProcess) {
    const std::vector<std::string> words = sleeper();
    Started command(words);
    ASSERT_NE(command.pid(), 0u) << command.error();
    const auto lock_file = home() / "locked";
    write_text(lock_file, "");
    auto file = platform::open_regular(lock_file, platform::Access::ReadWrite);
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(platform::try_lock(*file, platform::LockKind::Exclusive).value_or(false));
    const auto all = platform::all_processes();

    const struct {
        const char* name;
        bool holds;
    } cases[] = {
        {"the child's parent is us", platform::parent_of(command.pid()) == platform::self_pid()},
        {"our parent is known", platform::parent_of(platform::self_pid()) == platform::parent_pid()},
        {"the child's words", arguments_of_started(command.pid()) == words},
        {"the child runs as us", platform::runs_as_me(command.pid())},
        {"the child is listed", std::ranges::find(all, command.pid()) != all.end()},
#ifdef _WIN32
        {"Windows cannot tell who holds a lock", !platform::lock_holder(lock_file)},
        {"our own words", platform::arguments_of(platform::self_pid()).has_value() &&
                              !platform::arguments_of(platform::self_pid())->empty()},
#else
        {"we hold the lock", platform::lock_holder(lock_file) == platform::self_pid()},
#endif
        {"nobody holds a lock on a missing file", !platform::lock_holder(home() / "missing")},
        {"the child is alive", platform::pid_alive(command.pid())},
        {"its start is known", platform::process_start_time(command.pid()).has_value()},
        {"an id that names a group has no parent", !platform::parent_of(0)},
        {"nor words", !platform::arguments_of(0)},
        {"this program is a file", platform::self_executable().has_value()},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.holds) << c.name;
}

// This process's environment as it starts commands with, and as getenv reads it.
TEST_F(PlatformProcessTest, OwnEnvironmentIsSetAndRemoved) {
    const auto has = [&](const std::string& word) {
        const auto all = platform::own_environment();
        return std::ranges::find(all, word) != all.end();
    };
    // The C runtime's copy, which getenv reads, is in the system's code page on Windows: its
    // text is checked in ASCII, the environment's own in UTF-8.
    const struct {
        std::string name, value;
        bool ascii;
    } cases[] = {
        {"MIRL_PROCESS_TEST", "plain words", true},
        {"MIRL_PROCESS_TEST_UTF8", "zo\xC3\xAB", false},
    };
    for (const auto& c : cases) {
        platform::set_variable(c.name, c.value);
        EXPECT_TRUE(has(c.name + "=" + c.value)) << c.name;
        if (c.ascii) {
            EXPECT_STREQ(std::getenv(c.name.c_str()), c.value.c_str()) << c.name;
        }
        platform::remove_variable(c.name);
        EXPECT_FALSE(has(c.name + "=" + c.value)) << c.name;
        EXPECT_EQ(std::getenv(c.name.c_str()), nullptr) << c.name;
    }
}

#ifdef _WIN32
// A process that is no child of ours, ended by its id: its end is seen through end_of, and it is
// dead at once although that handle keeps its object alive (as a zombie is on Linux; Wine also
// lets an ended process be opened for a while).
TEST_F(PlatformProcessTest, AnEndedProcessIsDeadWhileItsObjectLives) {
    const auto left = home() / "grandchild.pid";
    Started command(helper({"parent", left.string()}));
    ASSERT_NE(command.pid(), 0u) << command.error();
    const Pid other = pid_written(left);
    ASSERT_NE(other, 0u);
    const platform::Handle end = platform::end_of(other);
    ASSERT_TRUE(end.valid());
    EXPECT_EQ(::WaitForSingleObject(end.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(platform::pid_alive(other));
    platform::terminate_pid(other);
    ASSERT_EQ(::WaitForSingleObject(end.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(platform::pid_alive(other));
    EXPECT_FALSE(platform::process_start_ticks(other) && platform::signal_if_started_at(
                     other, *platform::process_start_ticks(other), platform::Ending::Force))
        << "an ended process is signalled no more";
    EXPECT_FALSE(platform::end_of(0).valid());
}

// A request to end (Ending::Ask) reaches a process only through the event its SignalScope made:
// it arrives on its SignalQueue as Terminate, and it ends as it chooses (the helper with 143). A
// process without that event cannot be asked, and is left running.
TEST_F(PlatformProcessTest, AskReachesAProcessThatWatchesForIt) {
    const struct {
        const char* name;
        bool watches;
        bool as_group;
    } cases[] = {
        {"asked by its record", true, false},
        {"asked as a group", true, true},
        {"a process that does not watch", false, false},
    };
    for (const auto& c : cases) {
        const auto ready = home() / (std::string(c.watches ? "asked" : "deaf") + (c.as_group ? "-group" : "") + ".pid");
        Started command(c.watches ? helper({"asked", ready.string()}) : sleeper());
        ASSERT_NE(command.pid(), 0u) << c.name << ": " << command.error();
        if (c.watches) {
            ASSERT_EQ(pid_written(ready), command.pid()) << c.name;
        }
        if (c.as_group) {
            platform::signal_group(command.pid(), platform::Signal::Terminate);
        } else {
            EXPECT_EQ(platform::signal_if_started_by(command.pid(), std::chrono::system_clock::now(),
                                                     platform::Ending::Ask),
                      c.watches)
                << c.name;
        }
        ASSERT_EQ(command.ended_within(c.watches ? 10s : 200ms), c.watches) << c.name;
        if (c.watches) {
            EXPECT_EQ(command.reap(), 128 + 15) << c.name;
        }
    }
}

// The command line a Windows program splits back into the very words it was started with.
TEST(PlatformWindowsCommandLine, SplitsBackIntoTheWordsGiven) {
    const struct {
        std::vector<std::string> words;
        std::wstring line;
    } cases[] = {
        {{"prog", "plain", "two words"}, L"prog plain \"two words\""},
        {{"C:\\Program Files\\x.exe", ""}, L"\"C:\\Program Files\\x.exe\" \"\""},
        {{"prog", "say \"hi\""}, L"prog \"say \\\"hi\\\"\""},
        {{"prog", "C:\\dir\\", "C:\\dir name\\"}, L"prog C:\\dir\\ \"C:\\dir name\\\\\""},
        {{"prog", "a\\\\\"b", "tab\there"}, L"prog \"a\\\\\\\\\\\"b\" \"tab\there\""},
        {{"prog", "back\\slash", "zo\xC3\xAB"}, L"prog back\\slash zo\u00EB"},
    };
    for (const auto& c : cases) {
        const auto line = platform::windows_command_line(c.words);
        ASSERT_TRUE(line) << c.words[1];
        EXPECT_EQ(*line, c.line) << c.words[1];
        int count = 0;
        wchar_t** split = ::CommandLineToArgvW(line->c_str(), &count);
        ASSERT_NE(split, nullptr);
        std::vector<std::string> back;
        for (int i = 0; i < count; ++i) back.push_back(platform::utf8_of(split[i]).value_or("<bad>"));
        ::LocalFree(split);
        EXPECT_EQ(back, c.words) << c.words[1];
    }
    EXPECT_FALSE(platform::windows_command_line({"pro\"g"})) << "a quote in the program's name";
}

// A batch file runs through cmd.exe: each word reaches it as one %N, special characters as text;
// what cmd.exe would expand or cut is refused.
TEST(PlatformWindowsCommandLine, BatchFilesGetTheirWordsAsText) {
    const struct {
        std::vector<std::string> arguments;
        std::optional<std::wstring> line;
    } cases[] = {
        {{"plain", "C:\\x.txt"}, L"cmd.exe /e:on /v:off /d /s /c \"\"C:\\s.cmd\" plain C:\\x.txt\""},
        {{"a b", "x&y", "(z)", "a|b>c", "^!", ""},
         L"cmd.exe /e:on /v:off /d /s /c \"\"C:\\s.cmd\" \"a b\" \"x&y\" \"(z)\" \"a|b>c\" \"^!\" \"\"\""},
        {{"%PATH%"}, std::nullopt},
        {{"say \"hi\""}, std::nullopt},
        {{"two\nlines"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::batch_command_line(L"C:\\s.cmd", c.arguments), c.line) << c.arguments[0];
    }
}

// The program is found in PATH with PATHEXT's extensions, a batch file among them, and a child
// gets its words whole, however they must be quoted.
TEST_F(PlatformProcessTest, CommandsAreFoundAndGetTheirWordsWhole) {
    const std::vector<std::string> words = helper({"sleep", "two words", "say \"hi\"", "C:\\dir\\", ""});
    {
        Started command(words);
        ASSERT_NE(command.pid(), 0u) << command.error();
        EXPECT_EQ(arguments_of_started(command.pid()), words);
    }

    const auto out = home() / "out.txt";
    write_text(home() / "words.cmd",
               "@echo %1> \"" + out.string() + "\"\r\n@echo %2>> \"" + out.string() + "\"\r\n");
    const char* saved = std::getenv("PATH");
    const std::string path = saved ? saved : "";
    platform::set_variable("PATH", home().string() + ";" + path);
    Started batch(std::vector<std::string>{"words", "a b", "x&y"});
    platform::set_variable("PATH", path);
    ASSERT_NE(batch.pid(), 0u) << batch.error();
    ASSERT_TRUE(batch.ended_within(10s));
    EXPECT_EQ(batch.reap(), 0);
    EXPECT_EQ(read_text(out), "\"a b\"\r\n\"x&y\"\r\n");

    // A helper runs on its own, never waited for, and is left out of our table of children.
    const auto left = home() / "helper.pid";
    const auto started = platform::start_helper(helper({"parent", left.string()}));
    ASSERT_TRUE(started) << started.error().text;
    const Pid helpers_child = pid_written(left);
    EXPECT_NE(helpers_child, 0u);
    EXPECT_EQ(platform::child_state(*started), platform::ChildState::NotOurs);
    platform::terminate_pid(helpers_child);
    platform::terminate_pid(*started);
    EXPECT_TRUE(gone_within(*started, 5s));

    Started missing(std::vector<std::string>{"no-such-program-here"});
    EXPECT_EQ(missing.pid(), 0u);
    EXPECT_NE(missing.error().find("cannot start"), std::string::npos) << missing.error();
}
#endif

}  // namespace
