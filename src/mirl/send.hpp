#pragma once
// The send command: online test, perch test, trimming, then delivery (common/delivery.hpp).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"

namespace mirl {

// Why a message `body` signed with `from` ("" for none) cannot be sent, or nullopt: a body or
// sender id that holds a NUL byte or is not valid UTF-8, or a sender id that is not an agent
// id. Every way of sending asks this before it has any effect.
std::optional<std::string> message_refusal(std::string_view from, std::string_view body);

// `sent` only for a target that looked online and whose listener took the message; a message
// that ended in the spool is `queued`, and so is one a listener took while its perch did not
// look online. A target of a ring's reply id form whose perch is gone or stale (its ring
// ended or was killed) stands for the ring's asker: the message goes to the asker's perch
// as answer_to_asker marks it, and no_perch only when the asker has none (or the ring had no
// sender); the outcome still names the target. A body that holds a NUL byte or is not valid
// UTF-8, or a sender id that is
// not an agent id, is an error (message_refusal's), before anything is stored or sent.
std::expected<common::SendOutcome, std::string> send_result(std::string_view target,
                                                            std::string_view from,
                                                            std::string_view body);

}  // namespace mirl
