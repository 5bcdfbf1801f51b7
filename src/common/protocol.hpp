#pragma once
// The direct-delivery wire record (4-byte big-endian length, then the framed text), written
// and read here alone.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/handle.hpp"

namespace common {

// "__REPLY_TO__:<from>\n<text>\n", or "<text>\n" when from is empty.
std::string frame_message(std::string_view from, std::string_view text);

// What opens a framed text's reply-to line.
inline constexpr std::string_view reply_to_prefix = "__REPLY_TO__:";

// A stored framed text read back: the sender of its reply-to line (empty without one) and the
// text without its final line feed, both views into the framed text.
struct FramedParts {
    std::string_view from;
    std::string_view text;
};
FramedParts split_framed(std::string_view framed);

// The reply-to line that opens the first bytes `head` of a framed text: the sender as far as
// `head` holds it, and whether the line ends within `head` (then `line_bytes` counts it, line
// feed included; else it is `head`'s size). Nullopt when `head` does not open with one.
struct ReplyToLine {
    std::string_view from;
    bool ended = false;
    std::size_t line_bytes = 0;
};
std::optional<ReplyToLine> reply_to_line(std::string_view head);

// The framed text's size in bytes for that sender and text.
std::size_t framed_size(std::string_view from, std::string_view text);

// The 4-byte big-endian length prefix for a framed text of that many bytes; refused when
// the size does not fit in 32 bits.
std::expected<std::array<unsigned char, 4>, std::string> length_prefix(std::size_t framed_size);

// Writes one complete wire record on the connection (continuing partial writes); fails once the
// peer has taken no byte for `stall_limit`. A framed text of 2^32 bytes or more is refused
// before anything is written.
std::expected<void, std::string> write_framed_message(
    const platform::Handle& connection, std::string_view from, std::string_view text,
    std::chrono::milliseconds stall_limit = std::chrono::seconds(2));

// One wire record read as it arrives, in pieces of any size, with a bounded memory whatever
// its length. It is refused at the first sign that `send` could not have written it: a
// length above the largest taken, bytes past the record, a NUL byte, ill-formed UTF-8 (even
// split between pieces), a reply-to line whose id is not an agent id, or no text after it
// but white space.
class RecordReader {
  public:
    explicit RecordReader(std::uint32_t largest_framed);

    // Takes the next bytes of the connection and gives back the part of them that belongs to
    // the framed text, unchanged and in order, to be stored as it comes; or why the record is
    // refused, after which nothing more is taken.
    std::expected<std::string_view, std::string> take(std::string_view bytes);
    // The framed text's length, once the prefix is in and accepted.
    std::optional<std::uint32_t> length() const;
    // True once the whole framed text is in and was found well-formed.
    bool complete() const { return complete_; }

  private:
    std::expected<void, std::string> check(std::string_view framed);
    std::expected<void, std::string> check_reply_to_line(bool whole_text_in);
    std::expected<void, std::string> finish();

    std::uint32_t largest_;
    std::array<unsigned char, 4> prefix_{};
    std::size_t prefix_in_ = 0;
    std::uint32_t length_ = 0;
    std::uint32_t framed_in_ = 0;
    // The first bytes of the framed text until the reply-to question is settled: at most a
    // reply-to line's worth.
    std::string head_;
    bool head_settled_ = false;
    std::uint32_t reply_line_ = 0;  // bytes of the reply-to line, line feed included
    std::string unfinished_;        // an incomplete UTF-8 sequence at the end of the last piece
    char last_ = 0;
    std::uint32_t visible_end_ = 0;  // where the last character that is not white space ends
    bool refused_ = false;
    bool complete_ = false;
};

}  // namespace common
