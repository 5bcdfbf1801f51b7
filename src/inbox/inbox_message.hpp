#pragma once
// One inbox message as stored: the wire record's text, its optional sender line first.

#include <string>
#include <string_view>

namespace inbox {

struct InboxMessage {
    std::string from;  // "" when the record names no sender
    std::string text;
    std::string file;  // the file's name in the inbox

    bool operator==(const InboxMessage&) const = default;
};

// Sender and text of a stored record: the leading "__REPLY_TO__:" line gives the sender (""
// without one), the rest less one final line feed the text. Ill-formed UTF-8 becomes U+FFFD.
// `file` is left empty.
InboxMessage parse_message(std::string_view content);

// The compact JSON line {"from":...,"text":...,"file":...}, keys in that order.
std::string to_json(const InboxMessage& message);

// The text of a JSON string for valid UTF-8 `piece`, without the quotes, escaped exactly as a
// compact dump escapes it: pieces escaped one by one make the whole string's escape.
std::string json_string_piece(std::string_view piece);

}  // namespace inbox
