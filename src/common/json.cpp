/*
 * Carries lone UTF-16 surrogates through a JSON parser that refuses them. Before parsing, one pass
 * over the raw text swaps each such escape for a valid surrogate pair; once the value is written
 * out again, a second pass finds the resulting code points as raw UTF-8 and puts the escapes back.
 * Both passes rest on the same mapping from kStandIn, so neither can change alone.
 */
#include "common/json.hpp"

#include <cstdint>

namespace common {
namespace {

// The code points standing for lone surrogates: U+10F800..U+10FFFF, 2048 of them, one per
// surrogate. In UTF-8 they are F4 8F A0..BF 80..BF; as an escaped pair \uDBFE or \uDBFF
// followed by a low surrogate.
constexpr std::uint32_t kStandIn = 0x10F800;

// Fewer than four characters left, or one that is no hex digit, gives nullopt; either letter case
// is read.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        value <<= 4;
        if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::nullopt;
    }
    return value;
}

// The \uXXXX escape at `at` (which holds a backslash), if it is one.
std::optional<std::uint32_t> escape_at(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    return hex4(text, at + 2);
}

bool is_high(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::string escape_of(std::uint32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
    return out;
}

}  // namespace

std::optional<HiddenSurrogates> hide_lone_surrogates(std::string_view text) {
    HiddenSurrogates result;
    result.text.reserve(text.size());
    bool stand_in_seen = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == 0xF4 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x8F &&
            static_cast<unsigned char>(text[at + 2]) >= 0xA0) {
            stand_in_seen = true;
        }
        if (c != '\\') {
            result.text += text[at++];
            continue;
        }
        // Every escape is taken whole, so the 'u' of an escaped backslash ("\\u") is no escape.
        const auto unit = escape_at(text, at);
        if (!unit) {
            result.text.append(text.substr(at, 2));
            at += 2;
            continue;
        }
        if (is_high(*unit)) {
            const auto next = escape_at(text, at + 6);
            if (next && is_low(*next)) {
                if (*unit >= 0xDBFE) stand_in_seen = true;
                result.text.append(text.substr(at, 12));
                at += 12;
                continue;
            }
        }
        if (is_high(*unit) || is_low(*unit)) {
            const std::uint32_t offset = kStandIn - 0x10000 + (*unit - 0xD800);
            result.text += escape_of(0xD800 + (offset >> 10));
            result.text += escape_of(0xDC00 + (offset & 0x3FF));
            result.hidden = true;
        } else {
            result.text.append(text.substr(at, 6));
        }
        at += 6;
    }
    // Known only at the end, since either kind may come first.
    if (result.hidden && stand_in_seen) return std::nullopt;
    return result;
}

std::string restore_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
        if (at + 3 < text.size() && byte(0) == 0xF4 && byte(1) == 0x8F && byte(2) >= 0xA0 && byte(2) <= 0xBF &&
            byte(3) >= 0x80 && byte(3) <= 0xBF) {
            const std::uint32_t offset = (static_cast<std::uint32_t>(byte(2) - 0xA0) << 6) | (byte(3) & 0x3F);
            out += escape_of(0xD800 + offset);
            at += 4;
            continue;
        }
        out += text[at++];
    }
    return out;
}

}  // namespace common
