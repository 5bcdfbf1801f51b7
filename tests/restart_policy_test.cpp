/*
 * Replays timed failures and restarts against a fresh restart policy per schedule and checks the
 * pause granted for each failure, or that the policy gives up. Times are offsets from the clock's
 * epoch, so nothing sleeps and limits can be tested to the microsecond. A second test checks the
 * pause formula alone.
 */
#include "wrapper/restart_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using wrapper::Clock;
using std::chrono::microseconds;

constexpr auto s = [](long long seconds) { return microseconds(seconds * 1'000'000); };

struct Step {
    bool failure;  // else a restart
    microseconds at;
    std::optional<microseconds> pause;  // expected after a failure; nothing means giving up
};

struct Schedule {
    std::string name;
    std::vector<Step> steps;
};

TEST(RestartPolicy, ScheduleDoublesAndGivesUpAfterFiveRestartsWithinAMinute) {
    // A pause is 1 s doubled once for each restart still inside the minute. At 31 s in the first
    // schedule five restarts count, so the policy gives up. In the last, the restart at 0 s has
    // dropped out at 60 s + 1 µs, four remain, and the pause is 16 s.
    const std::vector<Schedule> schedules = {
        {"doubling to the sixth failure, which gives up",
         {{true, s(0), s(1)},
          {false, s(1), {}},
          {true, s(1) + microseconds(1), s(2)},
          {false, s(3), {}},
          {true, s(3), s(4)},
          {false, s(7), {}},
          {true, s(7), s(8)},
          {false, s(15), {}},
          {true, s(15), s(16)},
          {false, s(31), {}},
          {true, s(31), std::nullopt}}},
        {"a restart exactly a minute old still counts, a microsecond later it does not",
         {{true, s(0), s(1)}, {false, s(1), {}}, {true, s(61), s(2)}, {true, s(61) + microseconds(1), s(1)}}},
        {"the sixth failure is forgiven once the oldest restart is over a minute old",
         {{false, s(0), {}},
          {false, s(10), {}},
          {false, s(20), {}},
          {false, s(30), {}},
          {false, s(40), {}},
          {true, s(50), std::nullopt},
          {true, s(60) + microseconds(1), s(16)}}},
    };
    for (const Schedule& schedule : schedules) {
        wrapper::RestartPolicy policy;
        for (std::size_t i = 0; i < schedule.steps.size(); ++i) {
            const Step& step = schedule.steps[i];
            const Clock::time_point now = Clock::time_point() + step.at;
            if (!step.failure) {
                policy.on_restart(now);
                continue;
            }
            const auto pause = policy.on_failure(now);
            // Has to be an ASSERT: past it, a pause that was granted implies an expected one to
            // dereference.
            ASSERT_EQ(pause.has_value(), step.pause.has_value()) << schedule.name << ", step " << i;
            if (pause) {
                EXPECT_EQ(*pause, *step.pause) << schedule.name << ", step " << i;
            }
        }
    }
}

TEST(Backoff, DoublesUpToItsBoundWithoutOverflowing) {
    const wrapper::Backoff backoff{s(1), s(60)};
    const struct {
        std::size_t failures;
        // Six doublings would give 64 s, so the bound of 60 s takes over there. 200 doublings
        // would not fit a 64-bit count of microseconds.
        microseconds pause;
    } cases[] = {{0, s(1)}, {1, s(2)}, {5, s(32)}, {6, s(60)}, {7, s(60)}, {200, s(60)}};
    for (const auto& c : cases) EXPECT_EQ(backoff.after(c.failures), c.pause) << c.failures << " failures";
}

}  // namespace
