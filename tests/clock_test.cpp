#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "common/clock.hpp"

namespace {

using namespace std::chrono;

// Instants whose UTC form is known: the epoch, a leap day, a century year that is no leap
// year, and a moment before the epoch, whose fraction of a second still counts forward.
TEST(ClockTest, UtcPartsAgreeWithTheCalendar) {
    struct Case {
        system_clock::time_point time;
        common::UtcParts want;
    };
    const Case cases[] = {
        {system_clock::time_point{}, {1970, 1, 1, 0, 0, 0, 0}},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms, {2024, 2, 29, 23, 59, 59, 999}},
        {sys_days{2026y / December / 31} + 12h + 5min + 7s + 1ms, {2026, 12, 31, 12, 5, 7, 1}},
        {system_clock::time_point{} - 500ms, {1969, 12, 31, 23, 59, 59, 500}},
        {sys_days{2100y / March / 1}, {2100, 3, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const common::UtcParts got = common::utc_parts(c.time);
        EXPECT_EQ((std::array{got.year, got.month, got.day, got.hour, got.minute, got.second, got.millisecond}),
                  (std::array{c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second,
                              c.want.millisecond}));
    }
}

}  // namespace
