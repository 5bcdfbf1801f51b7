// The floor's processes, through its interface only: a child and everything it starts ended
// together, an exited child that is not reaped yet counted dead, a process told from another
// that took its id, and what can be read of a process.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.hpp"
#include "platform/files.hpp"
#include "platform/lock.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Pid;

// A started command that is ended with its group and reaped, by its id, however the test ends.
class Started {
  public:
    explicit Started(const std::string& script) : Started(std::vector<std::string>{"sh", "-c", script}) {}
    explicit Started(const std::vector<std::string>& command) {
        auto pid = platform::start_command(command, {"PATH=/usr/bin:/bin"}, platform::Terminal{});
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
        const std::string text = testing_support::read_file(file);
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

class PlatformProcessTest : public testing_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        std::filesystem::create_directories(home());
    }
    platform::SignalScope signals_;
};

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

// An exited child is dead before it is reaped, its status is what a shell would say, and the
// end arrives as a signal to read.
TEST_F(PlatformProcessTest, AnExitedChildIsDeadBeforeItIsReaped) {
    const struct {
        const char* script;
        int status;
    } cases[] = {
        {"exit 3", 3},
        {"kill -TERM $$", 128 + 15},
        {"kill -KILL $$", 128 + 9},
    };
    auto queue = platform::SignalQueue::open();
    ASSERT_TRUE(queue) << queue.error().text;
    for (const auto& c : cases) {
        Started command(c.script);
        ASSERT_NE(command.pid(), 0u) << c.script << ": " << command.error();
        ASSERT_TRUE(command.ended_within(5s)) << c.script;
        EXPECT_FALSE(platform::pid_alive(command.pid())) << c.script;
        const auto arrived = queue->read();
        EXPECT_NE(std::ranges::find(arrived, platform::Signal::ChildEnded), arrived.end()) << c.script;
        const Pid pid = command.pid();
        EXPECT_EQ(command.reap(), c.status) << c.script;
        EXPECT_EQ(platform::child_state(pid), platform::ChildState::NotOurs) << c.script;
    }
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
        Started command("exec sleep 1000");
        ASSERT_NE(command.pid(), 0u) << c.name << ": " << command.error();
        const auto ticks = platform::process_start_ticks(command.pid());
        ASSERT_TRUE(ticks) << c.name;
        const auto named = static_cast<std::uint64_t>(static_cast<std::int64_t>(*ticks) + c.ticks_off);
        EXPECT_EQ(platform::signal_if_started_at(command.pid(), named, platform::Ending::Force), c.signalled) << c.name;
        EXPECT_EQ(command.ended_within(c.signalled ? 5s : 100ms), c.signalled) << c.name;
    }
    EXPECT_FALSE(platform::signal_if_started_at(0, 0, platform::Ending::Force)) << "an id that names a group";
}

// What can be read of a process: a child's parent, words and owner, the list of processes, the
// holder of a lock.
TEST_F(PlatformProcessTest, WhatIsKnownOfAProcess) {
    const std::vector<std::string> words = {"sleep", "1000"};
    Started command(words);
    ASSERT_NE(command.pid(), 0u) << command.error();
    const auto lock_file = home() / "locked";
    testing_support::write_file(lock_file, "");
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
        {"the child's words", platform::arguments_of(command.pid()) == words},
        {"the child runs as us", platform::runs_as_me(command.pid())},
        {"the child is listed", std::ranges::find(all, command.pid()) != all.end()},
        {"we hold the lock", platform::lock_holder(lock_file) == platform::self_pid()},
        {"nobody holds a lock on a missing file", !platform::lock_holder(home() / "missing")},
        {"an id that names a group has no parent", !platform::parent_of(0)},
        {"nor words", !platform::arguments_of(0)},
        {"this program is a file", platform::self_executable().has_value()},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.holds) << c.name;
}

}  // namespace
