#pragma once
// The ring command: a send that waits for the answer. The message is signed with a reply id of
// the ring's own, and answers are received on a short-lived reply perch of that id (a listener,
// a registry row, an inbox and a spool, like a wrapped agent's), so that an answer never lands
// in the sender's own inbox and an answer to an older ring is never taken for this one.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcomes.hpp"

namespace mirl {

// How long a ring waits for its answer unless told otherwise.
inline constexpr std::chrono::seconds kRingTimeout{60};

// Sends `body` to `target` as send_result does, signed with a new reply id made from `from`
// (or "ring" when empty), and waits up to `timeout` for the first record to reach that id:
// sent_and_replied with its text. queued (at once, reply null) when the message went to the
// target's spool; sent (reply null) when no answer came in time or the reply perch was
// stopped; no_perch and empty_message as for send, before anything is made. Nothing of the
// reply perch is left when the call returns; an answer that comes later finds no perch.
// Fails for a body or sender id that send refuses, and when the reply perch cannot be made.
std::expected<common::RingOutcome, std::string> ring_result(std::string_view target, std::string_view from,
                                                            std::string_view body,
                                                            std::chrono::milliseconds timeout);

// The reply id for a ring from `from` with a unique `suffix`: "<from>.ring-<suffix>", or
// "ring-<suffix>" without a sender, `from` cut (never inside a UTF-8 sequence) so that the id
// stays a valid agent id. REQUIRES: `from` is empty or a valid agent id, and `suffix` is short
// ASCII without white space.
std::string reply_id(std::string_view from, std::string_view suffix);

// True for the perch of a ring that ended without tidying (killed): its info.json says mode
// "ring" and state "working", names no live process, and no ring holds the perch's lock.
bool is_stale_reply_perch(const std::filesystem::path& perch);
// Removes every stale reply perch of the mirlery with its registry row; returns the names of
// those removed. Best effort: a perch that will not go is only tried again next time.
std::vector<std::string> remove_stale_reply_perches(const std::filesystem::path& mirlery);

}  // namespace mirl
