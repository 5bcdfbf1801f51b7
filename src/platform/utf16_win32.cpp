/*
 * Converts strictly between UTF-8 and UTF-16, one code point at a time. Either direction fails at
 * the first ill-formed sequence and hands back no partial text; empty input gives an empty string.
 * Reading UTF-8 is left to the shared decoder, while surrogates and UTF-8 output are worked out
 * here.
 */
#include "platform/utf16.hpp"

#include "platform/utf8.hpp"

namespace platform {

Result<std::wstring> utf16_of(std::string_view utf8) {
    std::wstring wide;
    wide.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Decoded decoded = decode_utf8_at(utf8, pos);
        if (!decoded.well_formed) {
            return std::unexpected(Error{Fail::Other, "not UTF-8: " + lossy_utf8(utf8), 0});
        }
        const char32_t c = decoded.code_point;
        if (c < 0x10000) {
            wide += static_cast<wchar_t>(c);
        } else {
            // Twenty bits are left after the subtraction, ten for each half: U+1F600 leaves
            // 0xF600, giving 0xD83D and 0xDE00.
            wide += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
        pos += decoded.length;
    }
    return wide;
}

Result<std::string> utf8_of(std::wstring_view utf16) {
    std::string text;
    text.reserve(utf16.size());
    for (std::size_t pos = 0; pos < utf16.size(); ++pos) {
        char32_t c = static_cast<char16_t>(utf16[pos]);
        if (c >= 0xD800 && c <= 0xDFFF) {
            // A low half standing first fails here, as does a high half at the end of the text.
            const bool paired = c < 0xDC00 && pos + 1 < utf16.size() &&
                                static_cast<char16_t>(utf16[pos + 1]) >= 0xDC00 &&
                                static_cast<char16_t>(utf16[pos + 1]) <= 0xDFFF;
            if (!paired) return std::unexpected(Error{Fail::Other, "not UTF-16: an unpaired surrogate", 0});
            // The increment steps onto the low half, so the loop's own step then passes the whole
            // pair.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(utf16[++pos]) - 0xDC00);
        }
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Surrogates were paired or refused above, so none is encoded here. U+20AC gives E2 82
            // AC.
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

}  // namespace platform
