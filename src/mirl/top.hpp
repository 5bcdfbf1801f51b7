#pragma once
// What the live view of a team shows of each agent: whether it is online, busy or idle and
// since when, the messages waiting for it, the last message it got and sent, and how often
// `mirl run` started its command again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "inbox/restart_count.hpp"
#include "inbox/turn_mark.hpp"

namespace mirl {

struct LastMessage {
    std::string peer{};  // the sender of a message in, the receiver of one out
    std::chrono::system_clock::time_point time{};
    std::string text;  // as logged (maybe cut short by the log)
};

struct TopRow {
    std::string id{};
    std::string client{};  // "" when no `mirl run` recorded one
    bool online = false;
    std::optional<inbox::TurnMark> turn{};
    std::uint64_t inbox = 0;  // delivered, not yet shown
    std::uint64_t spool = 0;  // queued while it was offline
    std::optional<LastMessage> last_in{};
    std::optional<LastMessage> last_out{};
    std::optional<std::uint64_t> restarts{};  // none when no `mirl run` keeps the agent
};

// A row for each perch of `ids` (every perch but psyches when empty), in that order (by id
// when empty); an id with no perch gets an offline row.
std::expected<std::vector<TopRow>, std::string> top_rows(const std::vector<std::string>& ids);

}  // namespace mirl
