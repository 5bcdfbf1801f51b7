#pragma once
// A command run to its end for end-to-end tests, with its standard output and standard error
// kept apart.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct CommandResult {
    int status = -1;  // the exit status, 128 + signal for a signal; -1 when it had to be killed
    std::string out;
    std::string err;
};

// Runs argv (argv[0] a path) as SpawnedProcess does (our environment without MIRL, LIVE and
// NO_COLOR, plus `extra_env`), with `input` then end of file on its standard input (a pipe),
// and waits for it at most `limit`, killing it after that. A command that ends before it has
// read all of `input` is no failure.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60),
                          std::string_view input = {});

}  // namespace testing_support
