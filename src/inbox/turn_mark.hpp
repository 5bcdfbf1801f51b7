#pragma once
// Whether an agent's model is at work: its client's prompt hook marks the perch busy as a turn
// begins, its stop hook idle as the turn ends. One small file in the perch, `turn`, holding
// the word and the time it was written.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace inbox {

struct TurnMark {
    bool busy = false;
    std::chrono::system_clock::time_point since;
};

// Marks the perch of agent `id` (in this home) busy or idle; best effort, silent: a hook
// must never fail a turn for it.
void mark_turn(std::string_view id, bool busy);

// The mark of the perch at `perch`; nullopt when there is none (no turn has run yet) or it
// cannot be read.
std::optional<TurnMark> read_turn_mark(const std::filesystem::path& perch);

}  // namespace inbox
