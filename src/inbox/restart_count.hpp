#pragma once
// How many times `mirl run` has started its agent's command again: one small file in the
// perch, `restarts`, holding the number. The wrapper writes it (0 as the agent starts, so an
// earlier run's count never shows); `mirl stop` removes it with the other marks, and a
// wrapper that gave up leaves it, so that the live view tells how often its agent failed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/handle.hpp"

namespace inbox {

inline constexpr std::string_view kRestartsFile = "restarts";

// Records `count` in the perch held by `perch_dir`; best effort, silent: a count that cannot be
// written must never keep the command from starting.
void write_restart_count(const platform::Handle& perch_dir, std::uint64_t count);

// The count of the perch at `perch`; nullopt when there is none (not run by `mirl run`) or it
// cannot be read.
std::optional<std::uint64_t> read_restart_count(const std::filesystem::path& perch);

}  // namespace inbox
