#pragma once
// This process's environment variables as UTF-8 text, and which system the floor stands on,
// for the few rules that differ by system (where the per-user home lies).

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The variable's value; nullopt when it is unset or its value is not valid UTF-8 (a byte
// string on POSIX, UTF-16 on Windows that does not convert). Never waits; only while no other
// thread changes the environment.
std::optional<std::string> variable(const char* name);

// The words this program was started with, as UTF-8: `argv` itself on POSIX; on Windows the
// command line the system holds as UTF-16, split as the C runtime splits it (its `argv` is in
// the ANSI code page, which loses letters outside it). Call once, from main.
std::vector<std::string> program_words(int argc, char** argv);

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace platform
