#pragma once
// A temporary home in which a test starts wrapped agents (`mirl run`) as its children. The
// test process becomes a subreaper, so that what a wrapper leaves orphaned is reaped here.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace testing_support {

class WrappedHome : public TempHome {
protected:
    // TempHome's, then the subreaper, then the home itself made.
    void SetUp() override;

    std::filesystem::path perch(const std::string& id) const { return mirlery() / id; }
    // `mirl run ARGS...` as a child, with `env` added, its output appended to `log`.
    std::unique_ptr<SpawnedProcess> start_run(std::vector<std::string> args, const std::vector<std::string>& env,
                                              const std::filesystem::path& log) const;
    // True once the perch `id` is announced (`ready`), waiting at most eventually's time.
    bool wait_ready(const std::string& id) const;
};

}  // namespace testing_support
