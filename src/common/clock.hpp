#pragma once
// The wall clock, read in one place: the spool stamps its rows with it, and the agent's side
// writes the same seconds, so both must agree on what "now" means.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace common {

// The wall clock's time now.
std::chrono::system_clock::time_point wall_now();

// Whole seconds since the Unix epoch; fails when the clock reads before it.
std::expected<std::int64_t, std::string> unix_now_secs();

// A time's calendar fields in UTC. Worked out from the count alone: the C library's UTC
// conversion reads /etc/localtime on its first call, a file this never needs.
struct UtcParts {
    int year, month, day, hour, minute, second, millisecond;
};
UtcParts utc_parts(std::chrono::system_clock::time_point time);

// The time now in UTC to the second, as info.json's `started` holds it: "2026-01-31T23:59:59Z".
std::string utc_now_iso8601();

// Nanoseconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t unix_now_nanos();

}  // namespace common
