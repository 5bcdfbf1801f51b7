#pragma once
// The wrapper that makes a command an agent: it takes the perch, listens, starts the command
// with MIRL and LIVE set, announces the agent (info.json, the wrapper pid file, the registry
// row, then `ready`), stores what arrives and what was queued in the inbox, and tidies up when
// the command ends for good.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/companion.hpp"
#include "common/info.hpp"

namespace wrapper {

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
    std::function<std::unique_ptr<common::Companion>()> companion;
};

// Runs the agent until its command ends for good and returns the status to exit with: the
// command's own, 128 + the signal number when a signal ended it. Fails, having created
// nothing, for an invalid id or a perch that is online already, and fails for anything that
// keeps the wrapper from starting the command.
std::expected<int, std::string> run_agent(const RunOptions& options);

}  // namespace wrapper
