/*
 * Starts `mirl run` children out of a test's temporary home and polls for the `ready` entry that
 * tells a perch is up.
 */
#include "support/wrapped_home.hpp"

namespace testing_support {

namespace fs = std::filesystem;

void WrappedHome::SetUp() {
    TempHome::SetUp();
    become_subreaper();
    fs::create_directories(home());
}

std::unique_ptr<SpawnedProcess> WrappedHome::start_run(std::vector<std::string> args,
                                                       const std::vector<std::string>& env,
                                                       const fs::path& log) const {
    // Both words go in front, so the caller passes only what follows `run`.
    args.insert(args.begin(), {MIRL_CLI_PATH, "run"});
    return std::make_unique<SpawnedProcess>(args, env, log);
}

bool WrappedHome::wait_ready(const std::string& id) const {
    return eventually([&] { return fs::exists(perch(id) / "ready"); });
}

}  // namespace testing_support
