#pragma once
// Reading a perch's inbox: one finished `<NAME>.msg` file per message, oldest name first.
// Reading acknowledges: a file is removed only once its message has been shown, so a crash
// in between may show a message twice but never loses one. Memory stays bounded whatever a
// message's size: texts are read and handed on in pieces.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "inbox/inbox_message.hpp"
#include "platform/handle.hpp"

namespace mirl {


struct InboxOptions {
    bool peek = false;                  // leave every message in the inbox
    std::chrono::milliseconds wait{0};  // how long to wait for a first message; 0 does not wait
};

// Shows one message in pieces: `begin` with its sender and file (text empty), `text` for each
// piece of its text (valid UTF-8, at most 64 KiB, never a split character), then `end`. False
// from any of them means it could not be shown: the message stays and the reading ends.
struct ShowPieces {
    std::function<bool(const inbox::InboxMessage& head)> begin;
    std::function<bool(std::string_view piece)> text;
    std::function<bool()> end;
};

// Hands each finished message of the perch's inbox to `show`, oldest first, each claimed before
// it is shown and removed once shown (see inbox_claim.hpp), so concurrent readers show each
// message once. With peek nothing is claimed: every message stays, and concurrent readers
// lose nothing. With a wait, first blocks until a message is there, the time is up or the
// perch goes away. A perch without an inbox holds no messages. Returns how many were shown;
// fails on an unknown perch, an inbox that is not a directory or cannot be read, a file that
// cannot be read or removed, and a message that could not be shown.
std::expected<std::size_t, std::string> read_inbox(std::string_view id, const InboxOptions& options,
                                                   const ShowPieces& show);

// Shows one whole message; false when it could not be shown.
using ShowMessage = std::function<bool(const inbox::InboxMessage&)>;
// As above with each message's text held whole: for readers of small messages.
std::expected<std::size_t, std::string> read_inbox(std::string_view id, const InboxOptions& options,
                                                   const ShowMessage& show);

// How a wait for a message ended.
enum class MessageWait { Arrived, Ended, PerchGone, TimedOut };

// Blocks until the perch's inbox holds a message that no reader is showing, `deadline`
// passes, the perch goes away or one of `ended` (a process's end, say) becomes readable. Nothing is
// claimed: whoever shows messages takes them. While a reader holds the showing lock it looks
// again every 100 ms, since what that reader leaves is left for a later turn. Fails on an
// unknown perch and an inbox that cannot be watched or read.
std::expected<MessageWait, std::string> wait_for_message(std::string_view id,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         const std::vector<const platform::Handle*>& ended);

}  // namespace mirl
