#pragma once
// The user this process acts as, for telling our own sockets and files from a stranger's.

#include <cstdint>

namespace platform {

// A user as the system numbers them.
using UserId = std::uint32_t;

// The user whose rights this process uses (the effective one). Never fails; any thread.
UserId current_user();

}  // namespace platform
