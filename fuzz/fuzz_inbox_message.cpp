// Inbox files hold what any local process managed to get stored, and parse_message turns them
// into what a model is shown. Whatever the bytes: the sender and the text are valid UTF-8, the
// sender holds no line feed (it is shown on a line of its own), and the JSON line carries both
// back unchanged. A file that is valid UTF-8 loses nothing: the reply-to line, the sender, the
// text and one final line feed make up the file again.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mirl/inbox.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr std::string_view kReplyTo = "__REPLY_TO__:";

void require_lossless(std::string_view content, const inbox::InboxMessage& message) {
    std::string rebuilt;
    if (content.starts_with(kReplyTo)) {
        rebuilt.append(kReplyTo).append(message.from);
        if (content.find('\n') == std::string_view::npos) {
            // A reply-to line that never ends leaves no text.
            FUZZ_REQUIRE(message.text.empty() && rebuilt == content);
            return;
        }
        rebuilt.push_back('\n');
    } else {
        FUZZ_REQUIRE(message.from.empty());
    }
    rebuilt.append(message.text);
    FUZZ_REQUIRE(rebuilt == content || rebuilt + '\n' == content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const inbox::InboxMessage message = inbox::parse_message(content);
    FUZZ_REQUIRE(common::is_valid_utf8(message.from));
    FUZZ_REQUIRE(common::is_valid_utf8(message.text));
    FUZZ_REQUIRE(message.from.find('\n') == std::string::npos);
    FUZZ_REQUIRE(message.file.empty());
    if (common::is_valid_utf8(content)) require_lossless(content, message);

    const auto json = nlohmann::json::parse(inbox::to_json(message), nullptr, false);
    FUZZ_REQUIRE(!json.is_discarded());
    FUZZ_REQUIRE(json.at("from") == message.from && json.at("text") == message.text);
    return 0;
}
