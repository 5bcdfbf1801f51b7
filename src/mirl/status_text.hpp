#pragma once
// What send and ring say of their outcomes, for the CLI (a person at a terminal) and for the
// MCP tools (a model). The two readers keep their own wording where it differs: a person
// reads exit statuses and perches, a model is told agents and what to expect next.

#include <string>
#include <string_view>

#include "common/outcomes.hpp"

namespace mirl {

enum class Reader { Person, Model };

// The line for a send's outcome, without a line feed. `target` is already made safe to show.
std::string send_status_text(common::SendStatus status, std::string_view target, Reader reader);

// The same for a ring; `reply` (made safe to show) is the answer of SentAndReplied.
std::string ring_status_text(common::RingStatus status, std::string_view target, std::string_view reply,
                             Reader reader);

}  // namespace mirl
