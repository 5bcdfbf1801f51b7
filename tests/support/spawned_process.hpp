#pragma once
// A command started as a child process for end-to-end tests: standard input is a pipe this
// object holds (closing it gives the command end of input), standard output and error go to a
// file. The destructor ends a command still running: SIGTERM, then SIGKILL after a bound.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.hpp"

namespace testing_support {

class SpawnedProcess {
public:
    // argv[0] is a path. The environment is ours without MIRL, LIVE and NO_COLOR, plus
    // `extra_env` ("NAME=value"). Output goes to `output`, or /dev/null when empty. With a
    // `terminal` (a pseudo-terminal's slave) the command leads a session of its own with that
    // terminal as its controlling terminal and its standard input, output and error.
    SpawnedProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                   const std::filesystem::path& output = {}, const std::filesystem::path& terminal = {});
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    void close_stdin();
    // Writes to the command's standard input; false when it cannot (the command has gone).
    bool write_stdin(std::string_view bytes) const;
    // The exit status (128 + signal for a signal), or nullopt while it still runs after the
    // timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    pid_t pid_ = -1;
    platform::Handle stdin_;
    std::optional<int> status_;
};

// Polls `condition` until it holds or the timeout passes; false on time-out.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Makes this process the reaper of orphaned descendants (a wrapper's command, when the test
// killed the wrapper), so that they can be collected with reap_children.
void become_subreaper();
// Collects every child of this process, waiting at most the timeout for them to end; true
// when none is left.
bool reap_children(std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testing_support
