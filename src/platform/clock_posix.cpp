#include "platform/clock.hpp"

namespace platform {

std::chrono::system_clock::time_point wall_now() { return std::chrono::system_clock::now(); }

}  // namespace platform
