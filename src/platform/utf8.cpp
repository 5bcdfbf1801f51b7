#include "platform/utf8.hpp"

// The UTF-8 helpers walk the text with one forward decoder. For an ill-formed sequence it
// reports the length of the maximal subpart: the longest prefix that could still have begun a
// well-formed sequence, or one byte when even the first byte could not. Replacing each such
// subpart with one U+FFFD is the practice most decoders follow, so names shown here match what
// other tools show for the same bytes.

#include <cstdint>

namespace platform {

Utf8Decoded decode_utf8_at(std::string_view bytes, std::size_t pos) {
    const auto lead = static_cast<std::uint8_t>(bytes[pos]);
    if (lead < 0x80) return {lead, 1, true};

    // The second byte's range is where overlongs, surrogates and values past U+10FFFF are
    // ruled out; every later byte is a plain continuation byte.
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    char32_t code_point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {0, 1, false};
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= bytes.size()) return {0, i, false};
        const auto byte = static_cast<std::uint8_t>(bytes[pos + i]);
        if (byte < low || byte > high) return {0, i, false};
        code_point = (code_point << 6) | (byte & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {code_point, length, true};
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Decoded d = decode_utf8_at(bytes, pos);
        if (!d.well_formed) return false;
        pos += d.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Decoded d = decode_utf8_at(bytes, pos);
        if (d.well_formed) {
            out.append(bytes.substr(pos, d.length));
        } else {
            out.append(replacement);
        }
        pos += d.length;
    }
    return out;
}

}  // namespace platform
