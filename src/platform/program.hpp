#pragma once
// Running another program (tmux, git) to its end: its arguments as they are, no shell between,
// what it prints captured, and a bounded wait.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform {

struct ProgramRun {
    std::vector<std::string> argv{};  // the program (looked up in PATH) and its arguments
    std::string cwd{};               // "" keeps ours
    std::vector<std::pair<std::string, std::string>> set_env{};  // added to ours, replacing
    std::vector<std::string> unset_env{};                        // removed from ours
    std::chrono::milliseconds timeout{10'000};
};

struct ProgramEnd {
    int status = 0;  // its exit status; 128 + the signal's number when a signal ended it
    std::string out{};  // standard output, up to kProgramOutputLimit bytes
    std::string err{};  // standard error, likewise
};

inline constexpr std::size_t kProgramOutputLimit = 1 << 20;

// Runs run.argv to its end and returns how it ended. Fails (NotFound) when the program is not
// on PATH, and when it has not ended within run.timeout: it is then killed and reaped.
Result<ProgramEnd> run_program(const ProgramRun& run);

// Replaces this process with run.argv (its cwd and environment as above; the timeout is not
// used), handing it our terminal; returns only when that could not be done.
Error replace_with_program(const ProgramRun& run);

// True when `name` is an executable file in one of PATH's directories.
bool program_on_path(const std::string& name);

}  // namespace platform
