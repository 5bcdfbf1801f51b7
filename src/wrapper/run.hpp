#pragma once
// The wrapper that makes a command an agent: it takes the perch, listens, starts the command
// with MIRL and LIVE set, announces the agent (info.json, the wrapper pid file, the registry
// row, then `ready`), stores what arrives and what was queued in the inbox, and tidies up when
// the command ends for good.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/info.hpp"

namespace wrapper {

// Something that lives beside the command while it runs (a client's waker). Made before each
// start of the command (it may wait there, bounded), told the command's pid, called by the
// wrapper's loop when its descriptor is readable or its deadline has come, told of each child
// of the wrapper that ended (the wrapper reaps every child), destroyed when the command ends.
class Companion {
public:
    virtual ~Companion() = default;
    virtual void started(pid_t command) = 0;
    virtual int fd() const = 0;  // -1 for none
    virtual std::optional<std::chrono::steady_clock::time_point> deadline() const = 0;
    virtual void on_event() = 0;
    virtual void child_ended(pid_t pid) = 0;
};

struct RunOptions {
    std::string id;
    common::PerchState state = common::PerchState::Listener;
    // Start the command again when it exits non-zero or by a signal, backing off.
    bool restart_on_failure = false;
    // The program and its arguments; the program is looked up in PATH.
    std::vector<std::string> command;
    // Receives one line for each thing the user should hear about while the wrapper runs
    // (a restart, giving up, a drain that failed); may be empty.
    std::function<void(std::string_view)> notice;
    // Makes the companion of each start of the command; may be empty.
    std::function<std::unique_ptr<Companion>()> companion;
};

// Runs the agent until its command ends for good and returns the status to exit with: the
// command's own, 128 + the signal number when a signal ended it. Fails, having created
// nothing, for an invalid id or a perch that is online already, and fails for anything that
// keeps the wrapper from starting the command.
std::expected<int, std::string> run_agent(const RunOptions& options);

}  // namespace wrapper
