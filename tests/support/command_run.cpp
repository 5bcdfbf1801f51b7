#include "support/command_run.hpp"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace testing_support {

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env,
                          std::chrono::milliseconds limit,
                          std::string_view input) {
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
        // The input may be larger than a pipe holds: it is written beside the wait, which
        // bounds both, since a command that ends (or is killed) ends the write with EPIPE.
        std::jthread writer([&process, input] {
            // EPIPE is the answer wanted here; SIGPIPE would end the whole test.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            if (!process.write_stdin(input)) {
                // The signal the failed write raised is this thread's: taken here, it goes nowhere.
                const timespec now{};
                ::sigtimedwait(&pipe_signal, nullptr, &now);
            }
            process.close_stdin();
        });
        if (auto status = process.wait_exit(limit)) {
            result.status = *status;
        } else {
            ADD_FAILURE() << argv[0] << " still ran after the limit; killed";
            process.signal(SIGKILL);
            process.wait_exit(std::chrono::seconds(10));
        }
    }
    result.out = read_file(dir / "out");
    result.err = read_file(dir / "err");
    std::error_code ignored;  // a temporary left behind fails nothing
    fs::remove_all(dir, ignored);
    return result;
}

}  // namespace testing_support
