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

// The compact JSON line {"from":...,"text":...,"file":...}, keys in that order:
// json_line_begin, then json_string_piece of each piece of the text, then json_line_end, so
// that a reader may print a text of any size as it arrives.
std::string to_json(const InboxMessage& message);

// The line's opening up to the text's first character: {"from":"FROM","text":"
std::string json_line_begin(std::string_view from);

// The text of a JSON string for valid UTF-8 `piece`, without the quotes, escaped exactly as
// common::compact_json escapes it: pieces escaped one by one make the whole string's escape.
std::string json_string_piece(std::string_view piece);

// The line's close after the text's last character: ","file":"FILE"}
std::string json_line_end(std::string_view file);

}  // namespace inbox
