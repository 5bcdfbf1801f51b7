#include "common/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/child_process.hpp"

using namespace common;

namespace {

TEST(ProcessTest, OwnProcessIsAliveAndIdsThatNameGroupsAreNot) {
    EXPECT_TRUE(pid_alive(static_cast<Pid>(::getpid())));
    for (Pid pid : {Pid{0}, Pid{4294967295u}, Pid{2147483648u}, Pid{4294967294u}}) {
        EXPECT_FALSE(pid_alive(pid)) << pid;
        terminate_pid(pid);  // must not signal a group (-1 would be every process we own)
    }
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

}  // namespace
