#pragma once
// The text the mirl commands print for their outcomes when --json is not asked for. Every name
// and message text goes through the one printable-text function on the way.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"
#include "mirl/list.hpp"
#include "mirl/log.hpp"
#include "mirl/wait.hpp"

namespace cli {

// Names come from directory entries and arguments: never let them steer the terminal.
std::string shown(std::string_view text);
// A message's text keeps its lines and tabs; every other control character is replaced.
std::string shown_text(std::string_view text);

// `text` in the SGR colour `sgr` when `colour`, else as it is.
std::string paint(bool colour, const std::string& text, const char* sgr);

// What send says of its outcome, without a line feed; a failure's line goes to standard error.
std::string send_text(const common::SendOutcome& outcome);
// What ring says of its outcome: the answer itself when there is one, else what became of it.
std::string ring_text(const common::RingOutcome& outcome);
// The table of perches, with a header line, or "no perches"; lines end in line feeds.
std::string list_text(const mirl::ListWithInbox& listed, bool colour);
// The agents stopped, or that there was none.
std::string stop_text(const common::StopOutcome& outcome);
// What forget did, or why it left the perch, without a line feed.
std::string forget_text(const common::ForgetOutcome& outcome);
// One line per check, the counts, and a hint when the home's layout is incomplete.
std::string doctor_text(const common::DoctorOutcome& outcome, bool colour);
// The heading line of an inbox message: who wrote it.
std::string inbox_header(std::string_view from, bool colour);
// What `mirl wait` says of how it ended, one line: never a message's text or its sender, since
// a client may hand it to the model as the user's own words.
std::string wait_text(mirl::WaitEnd end);
// One logged message as a line of text, without a line feed.
std::string log_text(const mirl::LogEntry& entry);

}  // namespace cli
