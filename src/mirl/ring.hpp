#pragma once
// The ring command: a send that waits for the answer. The message is signed with a reply id of
// the ring's own, and answers are received on a short-lived reply perch of that id
// (inbox/reply_perch.hpp), so that an answer never lands in the sender's own inbox and an
// answer to an older ring is never taken for this one.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"

namespace mirl {

// How long a ring waits for its answer unless told otherwise.
inline constexpr std::chrono::seconds kRingTimeout{60};

// Sends `body` to `target` as send_result does, signed with a new reply id made from `from`
// (or "ring" when empty), and waits up to `timeout` for the first record to reach that id:
// sent_and_replied with its text. queued (at once, reply null) when the message went to the
// target's spool; sent (reply null) when no answer came in time or the reply perch was
// stopped; no_perch and empty_message as for send, before anything is made. Nothing of the
// reply perch is left when the call returns: any other message it received goes to the
// asker (see inbox::hand_to_asker), and an answer that comes later is sent there by send_result.
// Fails for a body or sender id that send refuses, and when the reply perch cannot be made.
std::expected<common::RingOutcome, std::string> ring_result(std::string_view target, std::string_view from,
                                                            std::string_view body,
                                                            std::chrono::milliseconds timeout);

}  // namespace mirl
