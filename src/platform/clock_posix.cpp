/*
 * Reads the system's wall clock and converts calendar times through the C library.
 */
#include "platform/clock.hpp"

namespace platform {

std::chrono::system_clock::time_point wall_now() { return std::chrono::system_clock::now(); }

std::time_t time_of_utc(const std::tm& utc) {
    // timegm normalizes its argument in place.
    std::tm parts = utc;
    return ::timegm(&parts);
}

std::tm local_calendar_of(std::time_t time) {
    std::tm parts{};
    if (::localtime_r(&time, &parts) == nullptr) return std::tm{};
    return parts;
}

}  // namespace platform
