#pragma once
// The ring command: a send that waits for the answer. The message is signed with a reply id of
// the ring's own, and answers are received on a short-lived reply perch of that id (a listener,
// a registry row, an inbox and a spool, like a wrapped agent's), so that an answer never lands
// in the sender's own inbox and an answer to an older ring is never taken for this one.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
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
// reply perch is left when the call returns: any other message it received goes to the
// asker (see hand_to_asker), and an answer that comes later is sent there by send_result.
// Fails for a body or sender id that send refuses, and when the reply perch cannot be made.
std::expected<common::RingOutcome, std::string> ring_result(std::string_view target, std::string_view from,
                                                            std::string_view body,
                                                            std::chrono::milliseconds timeout);

// The reply id for a ring from `from` with a unique `suffix`: "<from>.ring-<suffix>", or
// "ring-<suffix>" without a sender or with one too long to keep whole (a cut sender would name
// another agent as the asker). REQUIRES: `from` is empty or a valid agent id, and `suffix` is
// 8 lowercase hex digits.
std::string reply_id(std::string_view from, std::string_view suffix);

// For an id of a reply id's form, the asker it names: "" for "ring-<8 hex>" (or a sender part
// that is no agent id), else the part before ".ring-<8 hex>". nullopt for any other id.
std::optional<std::string> reply_asker(std::string_view id);

// The text an answer to ring `reply` carries once it went to the asker instead: a first line
// "[answer to <reply>]", then `text`. A line of the text, not a field, because every store and
// every reader (inbox, hooks, MCP) keeps and shows text as it is, while the sender stays the
// one who answered, so the asker can answer back.
std::string answer_to_asker(std::string_view reply, std::string_view text);

// True for the perch of a ring that ended without tidying (killed), whose lock no ring holds:
// its info.json says mode "ring" and state "working" and names no live process, or it has no
// readable info.json and its name is a reply id (or ".gone-" and one), as a ring killed in its
// first instant leaves it.
bool is_stale_reply_perch(const std::filesystem::path& perch);

// Moves every message the reply perch at mirlery/`name` holds (its spool drained into its
// inbox first) except the inbox file `keep`, to the asker of ring `reply`, as an answer to it
// (answer_to_asker): handed to the asker's listener or queued in its spool, made when missing
// (the answer was acknowledged: it must reach the asker). Each file is removed only once it
// went. True when none is left. A ring without an asker has nobody to take them: they are
// left where they are, which is true too, for the perch to go with them.
bool hand_to_asker(const std::filesystem::path& mirlery, const std::string& name, std::string_view reply,
                   std::string_view keep = {});

struct SweptPerch {
    std::string id;
    bool removed;  // false: it holds messages nobody can take yet, and stays
};
// Takes every stale reply perch of the mirlery away: its registry row, then its name (so a
// late answer goes to the asker), then its messages to the asker, then the perch, unless a
// message could not go. Best effort: a perch that will not go is only tried again next time.
std::vector<SweptPerch> remove_stale_reply_perches(const std::filesystem::path& mirlery);

}  // namespace mirl
