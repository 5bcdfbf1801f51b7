#include "common/clock.hpp"

#include <chrono>

namespace common {

std::expected<std::int64_t, std::string> unix_now_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        return std::unexpected("System clock before UNIX epoch");
    }
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace common
