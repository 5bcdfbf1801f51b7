#pragma once
// `mirl wait`: blocks until an agent's inbox holds a message, so that a client which hands a
// finished background command back to its model (Gemini CLI) wakes an idle session. It takes
// nothing from the inbox and says nothing of any message: the turn it starts shows them.
//
// One wait listens per perch (an open-file lock on `<perch>/.wait.lock`); a second one ends
// at once. A wait ends with the session: when the agent's command or its wrapper (the pids in
// info.json) ends, when the process that started it ends, or when the perch goes.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace mirl {

// How long a wait lasts at most, if nothing else ends it.
inline constexpr std::chrono::hours kWaitLimit{24};

enum class WaitEnd {
    Arrived,    // a message waits that no reader is showing
    Listening,  // another wait listens for this perch already
    Ended,      // the session, the wrapper or the starting process ended, or the perch went
    TimedOut,
};

// Waits (at most `limit`) for a message in `id`'s inbox. Fails for an id that is no agent's
// or an unknown perch, and when the inbox cannot be watched.
std::expected<WaitEnd, std::string> wait_result(std::string_view id, std::chrono::milliseconds limit = kWaitLimit);

// Whether a wait listens for the perch `id` now; never takes the lock itself.
bool wait_listening(std::string_view id);

}  // namespace mirl
