#include "common/protocol.hpp"

// The reading side judges a record piece by piece, so the listener can write it to disk as it
// arrives. What it cannot judge from one piece it carries to the next: an unfinished UTF-8
// sequence (three bytes at most) and the text's first bytes until the reply-to question is
// settled (one reply-to line at most).

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "common/mirlery.hpp"
#include "common/text.hpp"
#include "platform/socket.hpp"

namespace common {
namespace {

// The longest reply-to line an accepted sender id makes, line feed included.
constexpr std::size_t kLongestReplyLine = reply_to_prefix.size() + kLongestAgentId + 1;

std::uint32_t decode_length(const std::array<unsigned char, 4>& prefix) {
    return std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
           std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
}


}  // namespace

std::optional<ReplyToLine> reply_to_line(std::string_view head) {
    if (!head.starts_with(reply_to_prefix)) return std::nullopt;
    const std::string_view rest = head.substr(reply_to_prefix.size());
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return ReplyToLine{rest, false, head.size()};
    return ReplyToLine{rest.substr(0, end), true, reply_to_prefix.size() + end + 1};
}

FramedParts split_framed(std::string_view framed) {
    FramedParts parts;
    if (const auto line = reply_to_line(framed)) {
        parts.from = line->from;
        framed.remove_prefix(line->line_bytes);
    }
    if (framed.ends_with('\n')) framed.remove_suffix(1);
    parts.text = framed;
    return parts;
}

std::size_t framed_size(std::string_view from, std::string_view text) {
    const std::size_t reply_line = from.empty() ? 0 : reply_to_prefix.size() + from.size() + 1;
    return reply_line + text.size() + 1;
}

std::string frame_message(std::string_view from, std::string_view text) {
    std::string framed;
    framed.reserve(framed_size(from, text));
    if (!from.empty()) {
        framed.append(reply_to_prefix).append(from).push_back('\n');
    }
    framed.append(text).push_back('\n');
    return framed;
}

std::expected<std::array<unsigned char, 4>, std::string> length_prefix(std::size_t size) {
    if (size > UINT32_MAX) {
        return std::unexpected("message too large: " + std::to_string(size) +
                               " bytes framed, the length prefix holds at most 4294967295");
    }
    const auto length = static_cast<std::uint32_t>(size);
    return std::array<unsigned char, 4>{
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

RecordReader::RecordReader(std::uint32_t largest_framed) : largest_(largest_framed) {}

std::optional<std::uint32_t> RecordReader::length() const {
    if (prefix_in_ < prefix_.size() || length_ > largest_) return std::nullopt;
    return length_;
}

std::expected<std::string_view, std::string> RecordReader::take(std::string_view bytes) {
    const auto refuse = [this](std::string why) {
        refused_ = true;
        return std::unexpected(std::move(why));
    };
    if (refused_) return refuse("record already refused");
    while (prefix_in_ < prefix_.size() && !bytes.empty()) {
        prefix_[prefix_in_++] = static_cast<unsigned char>(bytes.front());
        bytes.remove_prefix(1);
        if (prefix_in_ < prefix_.size()) continue;
        length_ = decode_length(prefix_);
        if (length_ > largest_) {
            return refuse("record of " + std::to_string(length_) + " bytes, more than the " +
                          std::to_string(largest_) + " taken");
        }
    }
    if (prefix_in_ < prefix_.size()) return std::string_view();
    if (bytes.size() > length_ - framed_in_) return refuse("bytes after the record");
    // Nothing new to judge, except for a length of zero: that record ends with its prefix.
    if (bytes.empty() && (complete_ || framed_in_ < length_)) return bytes;
    framed_in_ += static_cast<std::uint32_t>(bytes.size());
    if (!bytes.empty()) last_ = bytes.back();
    if (auto checked = check(bytes); !checked) return refuse(checked.error());
    if (framed_in_ == length_) {
        if (auto finished = finish(); !finished) return refuse(finished.error());
        complete_ = true;
    }
    return bytes;
}

std::expected<void, std::string> RecordReader::check(std::string_view framed) {
    if (!head_settled_) head_.append(framed.substr(0, kLongestReplyLine - head_.size()));
    if (framed.find('\0') != std::string_view::npos) return std::unexpected("the text holds a NUL byte");
    const std::unexpected<std::string> ill_formed("the text is not valid UTF-8");
    std::uint32_t at = framed_in_ - static_cast<std::uint32_t>(framed.size());
    // Where the last character that is not white space ends, as an offset in the framed text.
    const auto note_visible = [this](std::string_view whole, std::uint32_t start) {
        const std::string_view visible = trim_white_space(whole);
        if (!visible.empty()) visible_end_ = start + static_cast<std::uint32_t>(visible.data() + visible.size() - whole.data());
    };
    if (!unfinished_.empty()) {
        const std::size_t wanted = utf8_sequence_length(static_cast<unsigned char>(unfinished_.front()));
        const std::size_t moved = std::min(wanted - unfinished_.size(), framed.size());
        unfinished_.append(framed.substr(0, moved));
        framed.remove_prefix(moved);
        at += static_cast<std::uint32_t>(moved);
        if (unfinished_.size() == wanted) {
            if (!is_valid_utf8(unfinished_)) return ill_formed;
            note_visible(unfinished_, at - static_cast<std::uint32_t>(wanted));
            unfinished_.clear();
        }
    }
    if (unfinished_.empty()) {
        const std::size_t tail = utf8_unfinished_tail(framed);
        const std::string_view whole = framed.substr(0, framed.size() - tail);
        if (!is_valid_utf8(whole)) return ill_formed;
        note_visible(whole, at);
        unfinished_.assign(framed.substr(framed.size() - tail));
    }
    return head_settled_ ? std::expected<void, std::string>() : check_reply_to_line(false);
}

// The head holds the text's first bytes, up to the longest reply-to line there can be.
std::expected<void, std::string> RecordReader::check_reply_to_line(bool whole_text_in) {
    const std::size_t shared = std::min(head_.size(), reply_to_prefix.size());
    const bool plain_text = head_.compare(0, shared, reply_to_prefix, 0, shared) != 0 ||
                            (whole_text_in && head_.size() < reply_to_prefix.size());
    const std::size_t end = head_.find('\n', reply_to_prefix.size());
    if (!plain_text) {
        if (head_.size() < reply_to_prefix.size()) return {};
        if (end == std::string::npos) {
            if (whole_text_in || head_.size() == kLongestReplyLine) {
                return std::unexpected("the reply-to line does not end");
            }
            return {};
        }
        const std::string_view id = std::string_view(head_).substr(
            reply_to_prefix.size(), end - reply_to_prefix.size());
        if (!is_agent_id(id)) return std::unexpected("the reply-to line names no valid agent id");
        reply_line_ = static_cast<std::uint32_t>(end + 1);
    }
    head_settled_ = true;
    std::string().swap(head_);
    return {};
}

std::expected<void, std::string> RecordReader::finish() {
    if (!unfinished_.empty()) return std::unexpected("the text is not valid UTF-8");
    if (!head_settled_) {
        if (auto settled = check_reply_to_line(true); !settled) return settled;
    }
    // frame_message ends every text with a line feed; a text of that line feed alone was empty.
    std::uint32_t text = length_ - reply_line_;
    if (text > 0 && last_ == '\n') --text;
    if (text == 0) return std::unexpected("the record holds no text");
    // send trims its text and refuses what is left empty; the reply-to line's characters all
    // end before the text begins.
    if (visible_end_ <= reply_line_) return std::unexpected("the text is only white space");
    return {};
}

std::expected<void, std::string> write_framed_message(const platform::Handle& connection,
                                                      std::string_view from, std::string_view text,
                                                      std::chrono::milliseconds stall_limit) {
    // Checked before anything is built or written, so an impossible record never leaves a
    // half-written prefix on the wire.
    const auto prefix = length_prefix(framed_size(from, text));
    if (!prefix) {
        return std::unexpected(prefix.error());
    }
    // The text goes out from where it lies: a copy of a message of tens of MiB would double
    // what a send holds. Each piece but the last is marked as followed by more, so that the
    // record leaves in full segments instead of a tiny packet that Nagle's algorithm would
    // make the rest wait behind.
    std::string head(reinterpret_cast<const char*>(prefix->data()), prefix->size());
    if (!from.empty()) head.append(reply_to_prefix).append(from).push_back('\n');
    for (const std::string_view piece : {std::string_view(head), text}) {
        if (auto sent = platform::send_all(connection, piece, platform::More::Yes, stall_limit); !sent) {
            return std::unexpected(std::move(sent.error().text));
        }
    }
    // A send returns once the kernel holds the bytes; there is no user-space buffer left to
    // flush, and the kernel holding them says nothing about the peer having them.
    if (auto sent = platform::send_all(connection, "\n", platform::More::No, stall_limit); !sent) {
        return std::unexpected(std::move(sent.error().text));
    }
    return {};
}

}  // namespace common
