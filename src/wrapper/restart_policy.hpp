#pragma once
// When the wrapper starts a failed command again, and the back-off it shares with the spool
// drain's retry. Plain logic: the time is passed in, so a schedule is checked without waiting.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace wrapper {

using Clock = std::chrono::steady_clock;

// A pause that doubles with each failure in a row, from `first` up to `longest`.
struct Backoff {
    Clock::duration first;
    Clock::duration longest;

    // The pause after `failures` failures before this one (0: the first pause).
    Clock::duration after(std::size_t failures) const;
};

// At most five restarts within sixty seconds, one second apart at first and doubling up to
// thirty seconds.
class RestartPolicy {
public:
    // The command failed at `now`: the pause before starting it again, or nothing to give up.
    std::optional<Clock::duration> on_failure(Clock::time_point now);
    // The command is started again at `now`.
    void on_restart(Clock::time_point now);
    // How many restarts count now (those within the window at the last failure).
    std::size_t restarts() const { return restarts_.size(); }

private:
    std::deque<Clock::time_point> restarts_;
};

}  // namespace wrapper
