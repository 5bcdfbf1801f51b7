/*
 * Checks, cuts and rewrites text byte by byte or character by character. The functions share no
 * state, and a cut or trim returns a view into the caller's own bytes, which must outlive it.
 * Those that walk characters go forward through platform::decode_utf8_at and step by the length it
 * reports, over ill-formed bytes too; those that look for a cut near the end test only the top
 * bits of single bytes.
 */
#include "common/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>

#include "platform/utf8.hpp"

namespace common {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// A byte that does not decode is ruled out before its code point is looked at.
bool is_white_space(const platform::Utf8Decoded& d) { return d.well_formed && is_white_space(d.code_point); }

}  // namespace

std::size_t utf8_sequence_length(unsigned char lead) {
    // Tested from the highest form down: 0xE2 fails the first test and gives 3, while a
    // continuation byte such as 0x82 falls through to 1.
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

std::string_view utf8_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    const auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    // Steps back over at most three continuation bytes, the most one character has. "ab€" is 61 62
    // E2 82 AC: with limit 4 the cut moves from AC to 82 to E2 and leaves "ab". Indexing
    // text[limit] is valid because the text is longer than that.
    std::size_t end = limit;
    while (end + 3 > limit && end > 0 && continuation(end)) --end;
    if (continuation(end)) end = limit;
    return text.substr(0, end);
}

std::size_t utf8_unfinished_tail(std::string_view bytes) {
    const std::size_t look = std::min<std::size_t>(3, bytes.size());
    // Three bytes are enough, as a fourth would complete the longest sequence. For a text ending
    // in E2 82, the second step finds E2, which needs 3 bytes and has 2, so 2 is returned.
    for (std::size_t back = 1; back <= look; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) != 0x80) return utf8_sequence_length(byte) > back ? back : 0;
    }
    return 0;
}

std::optional<std::string_view> storage_fault(std::string_view text) {
    // NUL is valid UTF-8, so the check below would let it pass.
    if (text.find('\0') != std::string_view::npos) return "holds a NUL byte";
    if (!is_valid_utf8(text)) return "is not valid UTF-8";
    return std::nullopt;
}

bool is_terminal_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0x200e || c == 0x200f || c == 0x061c;
}

std::string printable(std::string_view text, bool keep_lines) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const platform::Utf8Decoded d = platform::decode_utf8_at(text, pos);
        if (!d.well_formed) {
            out.append(replacement);
        } else if (d.code_point == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
            // A Windows line end is one line end, shown as the line feed it stands for.
            out += keep_lines ? '\n' : '?';
            // d.length covers the CR alone, so the pair is stepped over by hand.
            pos += 2;
            continue;
        } else if (is_terminal_control(d.code_point) &&
                   !(keep_lines && (d.code_point == '\n' || d.code_point == '\t'))) {
            out += '?';
        } else {
            out.append(text.substr(pos, d.length));
        }
        pos += d.length;
    }
    return out;
}

std::string json_escape_controls(std::string_view json_text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(json_text.size());
    for (std::size_t pos = 0; pos < json_text.size();) {
        const platform::Utf8Decoded d = platform::decode_utf8_at(json_text, pos);
        if (d.well_formed && d.code_point >= 0x80 && is_terminal_control(d.code_point)) {
            // Every such control lies in the Basic Multilingual Plane: one escape each.
            out += "\\u";
            // Four bits at a time from the top: U+009B gives 0, 0, 9, b.
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(d.code_point >> shift) & 0xF];
        } else {
            out.append(json_text.substr(pos, d.length));
        }
        pos += d.length;
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    // Decoding backwards cannot tell where an ill-formed run starts, so the end is found by
    // walking forwards and remembering where the last character that is not white space ends.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const platform::Utf8Decoded d = platform::decode_utf8_at(text, begin);
        if (!is_white_space(d)) break;
        begin += d.length;
    }
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        const platform::Utf8Decoded d = platform::decode_utf8_at(text, pos);
        pos += d.length;
        // For " a b " begin is 1 and end goes to 2, then 4, giving "a b"; a text all of white
        // space leaves end at begin, so the result is empty.
        if (!is_white_space(d)) end = pos;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max) {
    // Digits first: from_chars alone would not refuse an empty text, and a sign or spaces
    // must not slip through whatever the library accepts.
    if (digits.empty() ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number past 64 bits sets error; a smaller one is held to max, so with max 255 "256" is
    // refused and "007" gives 7.
    if (error != std::errc{} || end != digits.data() + digits.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace common
