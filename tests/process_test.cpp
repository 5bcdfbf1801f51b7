/*
 * Exercises the liveness check, the signalling calls and the start time lookup against real
 * processes: the test's own, forked children, and an id whose process has ended. The checks run
 * before and after a child ends, because an id can still name a zombie until the parent reaps it.
 * Ids that kill would read as process groups are passed in on purpose.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/child_process.hpp"

using namespace platform;

namespace {

TEST(ProcessTest, OwnProcessIsAliveAndIdsThatNameGroupsAreNot) {
    EXPECT_TRUE(pid_alive(static_cast<Pid>(::getpid())));
    // As a signed 32-bit pid, 4294967295 is -1, 4294967294 is -2 and 2147483648 is the lowest
    // negative value; kill treats zero and negative ids as groups.
    for (Pid pid : {Pid{0}, Pid{4294967295u}, Pid{2147483648u}, Pid{4294967294u}}) {
        EXPECT_FALSE(pid_alive(pid)) << pid;
        terminate_pid(pid);  // must not signal a group (-1 would be every process we own)
    }
    // Id 0 would mean the caller's own group, so still running here is part of the check.
    EXPECT_TRUE(pid_alive(static_cast<Pid>(::getpid())));
}

TEST(ProcessTest, TerminateEndsAChildWithAnUncatchableSignal) {
    testing_support::ChildProcess child;
    ASSERT_TRUE(pid_alive(child.pid()));
    terminate_pid(child.pid());
    EXPECT_TRUE(child.reap());
    EXPECT_FALSE(pid_alive(child.pid()));
}

TEST(ProcessTest, ADeadIdIsNotAliveAndTerminatingItDoesNothing) {
    Pid dead = testing_support::dead_pid();
    EXPECT_FALSE(pid_alive(dead));
    terminate_pid(dead);
    EXPECT_FALSE(pid_alive(dead));
}

TEST(ProcessTest, AChildThatExitedIsDeadBeforeItIsReaped) {
    testing_support::Forked child([] { return 0; });
    ASSERT_TRUE(child.started());
    siginfo_t info{};
    // Waits for the exit but leaves the child a zombie, as a parent that has not reaped it yet would.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
    // A zombie still has an entry that kill(pid, 0) finds, so existence alone must not count as
    // alive.
    EXPECT_FALSE(pid_alive(static_cast<Pid>(child.pid())));
    EXPECT_EQ(child.finish(std::chrono::seconds(5)), 0);
    EXPECT_FALSE(pid_alive(static_cast<Pid>(child.pid())));
}

TEST(ProcessTest, SignalsOnlyAProcessNoYoungerThanTheRecord) {
    // Taken before any child is forked: a record one second later is newer than the child, while
    // one an hour earlier is older than it, as when an id has been reused.
    const auto now = std::chrono::system_clock::now();
    const struct {
        const char* name;
        std::chrono::system_clock::time_point written;
        bool signalled;
    } cases[] = {
        {"record written after the start", now + std::chrono::seconds(1), true},
        {"record written long before the start", now - std::chrono::hours(1), false},
    };
    for (const auto& c : cases) {
        testing_support::ChildProcess child;
        EXPECT_EQ(signal_if_started_by(child.pid(), c.written, Ending::Force), c.signalled) << c.name;
        if (c.signalled) EXPECT_TRUE(child.reap()) << c.name;
        else EXPECT_TRUE(pid_alive(child.pid())) << c.name;
    }
    // The record time lies an hour ahead, so age cannot be the reason for these refusals; the id
    // alone must be.
    for (Pid pid : {Pid{0}, Pid{4294967295u}, testing_support::dead_pid()}) {
        EXPECT_FALSE(signal_if_started_by(pid, now + std::chrono::hours(1), Ending::Force)) << pid;
    }
}

TEST(ProcessTest, StartTimeOfAProcessIsWhenItWasForked) {
    const auto before = std::chrono::system_clock::now();
    testing_support::ChildProcess child;
    const auto started = process_start_time(child.pid());
    ASSERT_TRUE(started);
    // Within the tick that /proc counts in.
    EXPECT_GE(*started, before - std::chrono::milliseconds(20));
    EXPECT_LE(*started, std::chrono::system_clock::now());
    EXPECT_FALSE(process_start_time(testing_support::dead_pid()));
    EXPECT_FALSE(process_start_time(0));
}

}  // namespace
