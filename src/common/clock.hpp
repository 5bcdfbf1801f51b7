#pragma once
// The wall clock, read in one place: the spool stamps its rows with it, and the agent's side
// writes the same seconds, so both must agree on what "now" means.

#include <cstdint>
#include <expected>
#include <string>

namespace common {

// Whole seconds since the Unix epoch; fails when the clock reads before it.
std::expected<std::int64_t, std::string> unix_now_secs();

}  // namespace common
