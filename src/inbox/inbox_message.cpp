#include "inbox/inbox_message.hpp"

#include <nlohmann/json.hpp>

#include "common/protocol.hpp"
#include "common/text.hpp"

namespace inbox {

InboxMessage parse_message(std::string_view content) {
    const common::FramedParts parts = common::split_framed(content);
    InboxMessage message;
    message.from = common::lossy_utf8(parts.from);
    message.text = common::lossy_utf8(parts.text);
    return message;
}

std::string to_json(const InboxMessage& message) {
    const nlohmann::ordered_json object = {
        {"from", message.from}, {"text", message.text}, {"file", message.file}};
    // The fields are valid UTF-8 already; replacing is only the belt to those braces.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string json_string_piece(std::string_view piece) {
    // The pieces are valid UTF-8 already; replacing is only the belt to those braces.
    std::string quoted = nlohmann::json(std::string(piece)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

}  // namespace inbox
