#pragma once
// The forget command: takes away the perch of an agent that has stopped and left nothing to
// read, so that `list` no longer shows it.

#include <expected>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"

namespace mirl {

// Removes the perch `id` when it is offline (no `ready` that the online rule honours, and no
// wrapper holding it) and holds no message: none in its inbox (claimed ones by a reader
// included) and none pending in its spool. Refused otherwise, with the counts of what it
// holds, and nothing changed. The perch goes out of its id before it is removed, with its
// spool's writes held, so a message stored up to then is counted and one a sender stores
// after is reported to that sender as having no perch. An id the perch id test refuses names
// no perch. Nothing is opened through a link: a perch that is a link is refused. Fails when
// the home cannot be resolved or the perch cannot be read or removed.
std::expected<common::ForgetOutcome, std::string> forget_result(std::string_view id);

}  // namespace mirl
