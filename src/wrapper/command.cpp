#include "wrapper/command.hpp"

#include <chrono>
#include <string_view>
#include <thread>

#include "common/text.hpp"

namespace wrapper {

std::vector<std::string> agent_environment(const std::string& id) {
    std::vector<std::string> env;
    for (std::string& entry : platform::own_environment()) {
        if (entry.starts_with("MIRL=") || entry.starts_with("LIVE=")) continue;
        env.push_back(std::move(entry));
    }
    env.push_back("MIRL=" + id);
    env.push_back("LIVE=1");
    return env;
}

std::expected<platform::Pid, std::string> spawn_command(const std::vector<std::string>& command,
                                                        const std::vector<std::string>& env,
                                                        const platform::Terminal& terminal) {
    auto pid = platform::start_command(command, env, terminal);
    if (!pid) return std::unexpected(platform::errno_text("cannot start " + common::lossy_utf8(command[0]), pid.error().code));
    return *pid;
}

void GroupEnding::request(platform::Pid pid, platform::Signal signal, Clock::time_point now) {
    requested_ = true;
    platform::signal_group(pid, signal);  // the group may already be gone; the command's end says so either way
    if (!deadline_) deadline_ = now + kGrace;
}

void GroupEnding::kill(platform::Pid pid) {
    deadline_.reset();
    platform::kill_group(pid);  // the group may hold nothing but the unreaped command
}

void GroupEnding::on_child_signal(platform::Pid pid) {
    if (requested_ && platform::child_state(pid) == platform::ChildState::Ended) kill(pid);
}

int end_command(platform::Pid pid, platform::Signal signal) {
    GroupEnding ending;
    ending.request(pid, signal, GroupEnding::Clock::now());
    const auto deadline = *ending.deadline();
    for (;;) {
        const auto state = platform::child_state(pid);
        // No child of ours to wait for (reaped already): its ids are no longer ours to signal.
        if (state == platform::ChildState::NotOurs) return 1;
        if (state == platform::ChildState::Ended || GroupEnding::Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ending.kill(pid);
    return platform::reap(pid);  // ended or killed: returns at once
}

}  // namespace wrapper
