#pragma once
// The user this process acts as, for telling our own sockets and files from a stranger's.

#include <cstdint>
#include <string>

namespace platform {

// A user as the system names them: a number on POSIX; on Windows the user's security
// identifier in its text form ("S-1-5-21-..."), as UTF-8.
#ifdef _WIN32
using UserId = std::string;
#else
using UserId = std::uint32_t;
#endif

// The user whose rights this process uses (the effective one). Never fails; any thread.
UserId current_user();

}  // namespace platform
