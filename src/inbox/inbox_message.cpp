/*
 * Turns a stored record into sender and text, and builds its JSON line from three parts sharing
 * one escaping routine, so a line printed in pieces equals one built whole.
 */
#include "inbox/inbox_message.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"

namespace inbox {

// Repair can lengthen the text, since one bad byte becomes the three bytes of U+FFFD.
InboxMessage parse_message(std::string_view content) {
    const common::FramedParts parts = common::split_framed(content);
    InboxMessage message;
    message.from = common::lossy_utf8(parts.from);
    message.text = common::lossy_utf8(parts.text);
    return message;
}

std::string to_json(const InboxMessage& message) {
    return json_line_begin(message.from) + json_string_piece(message.text) + json_line_end(message.file);
}

std::string json_line_begin(std::string_view from) {
    return R"({"from":")" + json_string_piece(from) + R"(","text":")";
}

std::string json_line_end(std::string_view file) { return R"(","file":")" + json_string_piece(file) + R"("})"; }

std::string json_string_piece(std::string_view piece) {
    // The pieces are valid UTF-8 already; replacing is only the belt to those braces.
    std::string quoted = common::compact_json(nlohmann::json(std::string(piece)));
    // The dump is always quoted, so size is at least 2: an empty piece dumps as "" and yields
    // nothing.
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace inbox
