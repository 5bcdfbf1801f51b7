#include "common/clock.hpp"

#include <ctime>

namespace common {

std::chrono::system_clock::time_point wall_now() {
    return std::chrono::system_clock::now();
}

std::chrono::system_clock::time_point file_time(const timespec& time) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

std::expected<std::int64_t, std::string> unix_now_secs() {
    const auto since_epoch = wall_now().time_since_epoch();
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        return std::unexpected("System clock before UNIX epoch");
    }
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::string utc_now_iso8601() {
    const std::time_t now = std::chrono::system_clock::to_time_t(wall_now());
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::uint64_t unix_now_nanos() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now().time_since_epoch()).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

}  // namespace common
