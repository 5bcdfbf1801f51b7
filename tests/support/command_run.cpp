#include "support/command_run.hpp"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace testing_support {

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env,
                          std::chrono::milliseconds limit) {
    std::string pattern = (fs::temp_directory_path() / "mirl-run-XXXXXX").string();
    CommandResult result;
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return result;
    }
    const fs::path dir = pattern;
    // SpawnedProcess sends both streams to one file; the shell parts them again.
    std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", (dir / "err").string()};
    args.insert(args.end(), argv.begin(), argv.end());
    {
        SpawnedProcess process(args, extra_env, dir / "out");
        process.close_stdin();
        if (auto status = process.wait_exit(limit)) {
            result.status = *status;
        } else {
            ADD_FAILURE() << argv[0] << " still ran after the limit; killed";
            process.signal(SIGKILL);
        }
    }
    result.out = read_file(dir / "out");
    result.err = read_file(dir / "err");
    std::error_code ignored;  // a temporary left behind fails nothing
    fs::remove_all(dir, ignored);
    return result;
}

}  // namespace testing_support
