#pragma once
// A made home whose conversation log a test writes and reads.

#include <filesystem>
#include <string>
#include <vector>

#include "common/message_log.hpp"
#include "support/temp_home.hpp"

namespace testing_support {

class LogHome : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        std::filesystem::create_directories(home());
    }
    std::filesystem::path log() const { return common::log_file(home()); }
    std::filesystem::path old_log() const { return common::old_log_file(home()); }
    std::vector<std::string> logged() const { return lines_of(read_file(log())); }
};

}  // namespace testing_support
