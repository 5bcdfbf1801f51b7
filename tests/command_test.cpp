#include "wrapper/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_home.hpp"

namespace {

class CommandTest : public testing_support::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        std::filesystem::create_directories(home());
    }
};

// Gone, or a zombie that only init still has to reap: nothing of it runs.
bool runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) != "Z";
}

// The command ends at SIGTERM but leaves a child that ignores it: ending the command takes
// the child with it, without waiting out the grace time for a command that is gone.
TEST_F(CommandTest, EndingTheCommandEndsWhatIsLeftOfItsGroup) {
    platform::SignalScope signals;  // SIGTTOU ignored, as spawning requires
    const auto pid_file = home() / "left";
    const std::string script = "(trap '' TERM; exec sleep 1000) & echo $! > '" + pid_file.string() +
                               "'; wait";
    const auto pid = wrapper::spawn_command({"sh", "-c", script}, {"PATH=/usr/bin:/bin"}, platform::Terminal{});
    ASSERT_TRUE(pid.has_value()) << pid.error();
    std::string left_text;
    for (int i = 0; i < 500 && left_text.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left_text = testing_support::read_file(pid_file);
    }
    EXPECT_EQ(wrapper::end_command(*pid, platform::Signal::Terminate), 128 + SIGTERM);
    ASSERT_FALSE(left_text.empty());
    const pid_t left = std::stoi(left_text);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !runs(left);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "pid " << left;
}

TEST_F(CommandTest, CommandThatCannotBeStartedIsReported) {
    platform::SignalScope signals;
    const auto pid = wrapper::spawn_command({"no-such-program-here"}, {"PATH=/nonexistent"}, platform::Terminal{});
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error(), "cannot start no-such-program-here: No such file or directory");
}

}  // namespace
