/*
 * Takes the time from the platform's clock and turns it into seconds, nanoseconds, calendar fields
 * or text. The functions that need the current time get it through wall_now, while utc_parts works
 * on whatever time it is given.
 */
#include "common/clock.hpp"

#include <cstdio>

#include "platform/clock.hpp"

namespace common {

std::chrono::system_clock::time_point wall_now() {
    return platform::wall_now();
}

std::expected<std::int64_t, std::string> unix_now_secs() {
    const auto since_epoch = wall_now().time_since_epoch();
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        return std::unexpected("System clock before UNIX epoch");
    }
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

UtcParts utc_parts(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rounds towards the past even before 1970, so the time of day is never negative: one
    // second before the epoch gives 1969-12-31 and 23:59:59.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<milliseconds>(time - day)};
    return {static_cast<int>(date.year()),
            static_cast<int>(static_cast<unsigned>(date.month())),
            static_cast<int>(static_cast<unsigned>(date.day())),
            static_cast<int>(clock.hours().count()),
            static_cast<int>(clock.minutes().count()),
            static_cast<int>(clock.seconds().count()),
            static_cast<int>(clock.subseconds().count())};
}

std::string utc_now_iso8601() {
    const UtcParts t = utc_parts(wall_now());
    // A four-digit year needs 20 characters and the final zero; snprintf cuts anything beyond the
    // buffer.
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

std::uint64_t unix_now_nanos() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now().time_since_epoch()).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

}  // namespace common
