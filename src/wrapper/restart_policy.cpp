/*
 * Decides whether and how soon a failed command starts again, from the times of recent restarts;
 * on_failure only prunes and counts them, so on_restart must record each one.
 */
#include "wrapper/restart_policy.hpp"

#include <algorithm>

namespace wrapper {
namespace {

constexpr Backoff kRestartBackoff{std::chrono::seconds(1), std::chrono::seconds(30)};
constexpr auto kRestartWindow = std::chrono::seconds(60);
constexpr std::size_t kMostRestarts = 5;

}  // namespace

Clock::duration Backoff::after(std::size_t failures) const {
    Clock::duration pause = first;
    // Doubling stops at the bound, so a long run of failures cannot overflow.
    for (std::size_t i = 0; i < failures && pause < longest; ++i) pause *= 2;
    // Doubling can overshoot: 1 s doubled five times is 32 s, cut to 30.
    return std::min(pause, longest);
}

std::optional<Clock::duration> RestartPolicy::on_failure(Clock::time_point now) {
    while (!restarts_.empty() && now - restarts_.front() > kRestartWindow) restarts_.pop_front();
    if (restarts_.size() >= kMostRestarts) return std::nullopt;
    // With 0 to 4 restarts counted, the pause is 1, 2, 4, 8 or 16 s.
    return kRestartBackoff.after(restarts_.size());
}

void RestartPolicy::on_restart(Clock::time_point now) {
    restarts_.push_back(now);
}

}  // namespace wrapper
