/*
 * Checks the text functions of common against tables of byte strings: validating and repairing
 * UTF-8, trimming, parsing numbers, cutting at a byte limit, and masking or escaping terminal
 * controls. Most inputs are spelled as raw bytes, because the rules turn on single bytes, and sit
 * on both sides of a boundary, so that a limit off by one fails a case. The case's name is printed
 * with most failures, as the bytes themselves may be unreadable. The tests share nothing but the
 * replacement character and can run in any order.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using common::is_valid_utf8;
using common::lossy_utf8;
using common::parse_decimal;
using common::trim_white_space;

// U+FFFD, the replacement character, in UTF-8. Being a std::string, it can be joined to literals
// with `+`.
const std::string fffd = "\xEF\xBF\xBD";

TEST(Text, IsValidUtf8) {
    // The refused cases lie just past the accepted ones: E0 9F BF would decode to U+07FF, which DF
    // BF already encodes in two bytes, and F4 90 80 80 to U+110000, one past the last code point.
    // A literal is split after a hex escape where the next letter would otherwise be read as
    // another hex digit.
    const struct {
        const char* name;
        // Not a plain pointer, since a case may hold a nul; such cases give their length, or the
        // text would end at the nul.
        std::string bytes;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ascii with nul and 0x7f", std::string("a\0b\x7f", 4), true},
        {"smallest two-byte U+0080", "\xC2\x80", true},
        {"largest two-byte U+07FF", "\xDF\xBF", true},
        {"smallest three-byte U+0800", "\xE0\xA0\x80", true},
        {"last before surrogates U+D7FF", "\xED\x9F\xBF", true},
        {"first after surrogates U+E000", "\xEE\x80\x80", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"smallest four-byte U+10000", "\xF0\x90\x80\x80", true},
        {"largest U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation", "\x80", false},
        {"overlong two-byte C0", "\xC0\xAF", false},
        {"overlong two-byte C1", "\xC1\xBF", false},
        {"overlong three-byte", "\xE0\x9F\xBF", false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead byte F5", "\xF5\x80\x80\x80", false},
        {"byte FF", "\xFF", false},
        {"truncated two-byte", "\xC3", false},
        {"truncated four-byte", "\xF0\x9F\x90", false},
        {"missing continuation mid-text", "a\xE2\x82" "b", false},
        {"extra continuation", "\xC3\xA9\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
}

TEST(Text, LossyUtf8ReplacesEachMaximalSubpart) {
    // Bytes that could begin a character are replaced together, other bad bytes one by one. E2 82
    // is a proper start, so it gives one mark before the z. After E0 only A0 to BF may follow, so
    // in E0 80 AF the lead stands alone, and the two bytes after it add a mark each: three in all.
    const struct {
        const char* name;
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"empty", "", ""},
        {"valid text untouched", "caf\xC3\xA9 \xF0\x9F\x90\xA6", "caf\xC3\xA9 \xF0\x9F\x90\xA6"},
        {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"lone continuation", "a\x80z", "a" + fffd + "z"},
        {"two continuations are two subparts", "\x80\xBF", fffd + fffd},
        {"truncated three-byte is one subpart", "\xE2\x82z", fffd + "z"},
        {"truncated four-byte at end", "x\xF0\x9F\x90", "x" + fffd},
        {"overlong C0 is two", "\xC0\xAF", fffd + fffd},
        {"overlong E0 is three", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"surrogate is three", "\xED\xA0\x80", fffd + fffd + fffd},
        {"past U+10FFFF is four", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"F5 and FF are one each", "\xF5\xFF", fffd + fffd},
        {"subpart then valid lead", "\xE2\x82\xC3\xA9", fffd + "\xC3\xA9"},
        {"valid, bad, valid", "\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + fffd + "\xC3\xA9"},
        // Unicode's own example of maximal subparts (Table 3-8).
        {"unicode example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
    };
    for (const auto& c : cases) {
        const std::string shown = lossy_utf8(c.bytes);
        EXPECT_EQ(shown, c.shown) << c.name;
        // Whatever went in, the result must be well formed, or the replacing would have to be done
        // again further on.
        EXPECT_TRUE(is_valid_utf8(shown)) << c.name;
    }
}

TEST(Text, TrimWhiteSpace) {
    // Trimming goes by whole characters and not by bytes: C2 A0 is a space, a lone A0 is not. In
    // the case that ends in a lone C2, the blank in front goes, but the one before the C2 stays,
    // because the bad byte stops the trim there.
    const struct {
        const char* name;
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"empty", "", ""},
        {"nothing to trim", "a b", "a b"},
        {"only blanks", "   ", ""},
        {"ascii controls 09 to 0D", "\t\n\v\f\r x \r\f\v\n\t", "x"},
        {"inner space kept", "  a \xE3\x80\x80 b  ", "a \xE3\x80\x80 b"},
        {"next line U+0085", "\xC2\x85x\xC2\x85", "x"},
        {"no-break space U+00A0", "\xC2\xA0x\xC2\xA0", "x"},
        {"ogham space U+1680", "\xE1\x9A\x80x", "x"},
        {"en quad U+2000", "\xE2\x80\x80x", "x"},
        {"hair space U+200A", "x\xE2\x80\x8A", "x"},
        {"line separator U+2028", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
        {"narrow no-break U+202F", "\xE2\x80\xAFx", "x"},
        {"math space U+205F", "x\xE2\x81\x9F", "x"},
        {"ideographic space U+3000", "\xE3\x80\x80x\xE3\x80\x80", "x"},
        {"only unicode white space", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", ""},
        // Characters that look blank but lack the White_Space property.
        {"zero width space U+200B kept", "\xE2\x80\x8B", "\xE2\x80\x8B"},
        {"word joiner U+2060 kept", " \xE2\x81\xA0 ", "\xE2\x81\xA0"},
        {"byte order mark U+FEFF kept", "\xEF\xBB\xBF ", "\xEF\xBB\xBF"},
        {"mongolian vowel separator U+180E kept", "\xE1\xA0\x8E", "\xE1\xA0\x8E"},
        {"nul kept", std::string(" \0 ", 3), std::string("\0", 1)},
        {"0x1c to 0x1f kept", "\x1c\x1f", "\x1c\x1f"},
        // Ill-formed bytes are not white space and stop the trim from either side.
        {"lone A0 byte is not no-break space", "\xA0 x \xA0", "\xA0 x \xA0"},
        {"ill-formed at start", "\xFF  x  ", "\xFF  x"},
        {"ill-formed at end", "  x  \xFF", "x  \xFF"},
        {"truncated no-break space at end", " x \xC2", "x \xC2"},
        {"truncated ideographic space at start", "\xE3\x80 x ", "\xE3\x80 x"},
        {"only ill-formed", "\x80", "\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.name;
}

TEST(Text, TrimReturnsAViewIntoTheInput) {
    const std::string text = "  abc \t";
    const std::string_view trimmed = trim_white_space(text);
    // Two blanks are skipped by moving the start of the view, not by copying, so the input has to
    // outlive the result.
    EXPECT_EQ(trimmed.data(), text.data() + 2);
    EXPECT_EQ(trimmed.size(), 3u);
}

TEST(Text, ParseDecimalTakesDigitsOnlyUpToTheLimit) {
    struct Case {
        std::string text;
        std::uint64_t max;
        // Empty means refused, which keeps a refusal apart from a parsed 0.
        std::optional<std::uint64_t> value;
    };
    // The limit itself is still accepted and leading zeros do no harm, so 007 gives 7. The number
    // one past UINT64_MAX would wrap to 0 in 64 bits and slip under the limit, so the overflow
    // must be noticed while the digits are added up. Signs, blanks and a nul refuse the whole text
    // instead of ending the number.
    const Case cases[] = {
        {"0", 10, 0},
        {"007", 10, 7},
        {"65535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"", 10, std::nullopt},
        {"+1", 10, std::nullopt},
        {"-1", 10, std::nullopt},
        {" 1", 10, std::nullopt},
        {"1 ", 10, std::nullopt},
        {"0x1", 10, std::nullopt},
        {"\xD9\xA1", 10, std::nullopt},  // ARABIC-INDIC DIGIT ONE
        {std::string("1\0", 2), 10, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text, c.max), c.value) << c.text;
}

TEST(Text, Utf8CutNeverEndsInsideACharacter) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string bird = "\xF0\x9F\x90\xA6";
    // The limit counts bytes. For `a` and the euro sign, bytes 61 E2 82 AC, a limit of 3 would end
    // after 82, so the cut goes back to 1 and keeps the `a`. The last case shows that the backing
    // off is bounded: a run of stray continuation bytes longer than a character can hold is cut
    // where asked, and 5 bytes stay.
    const struct {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string kept;
    } cases[] = {
        {"shorter than the limit", "abc", 10, "abc"},
        {"exactly the limit", "abc", 3, "abc"},
        {"ascii cut where asked", "abcdef", 4, "abcd"},
        {"limit zero", "abc", 0, ""},
        {"cut at a character's start", "a" + euro + "b", 4, "a" + euro},
        {"backs off over one byte", "a" + euro, 2, "a"},
        {"backs off over two bytes", "a" + euro, 3, "a"},
        {"backs off over three bytes", "a" + bird, 4, "a"},
        {"only a character longer than the limit", bird, 2, ""},
        {"more continuations than a character holds", "a\x80\x80\x80\x80\x80", 5, "a\x80\x80\x80\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(common::utf8_cut(c.text, c.limit), c.kept) << c.name;
}

TEST(Text, Utf8UnfinishedTailIsWhatTheNextPieceMustFinish) {
    // The tail is the number of bytes to hold back until more input comes: 2 for E2 82, which
    // still lacks its third byte, and 0 once the character is whole. Continuation bytes without a
    // lead give 0 as well, since nothing that follows could complete them.
    const struct {
        const char* name;
        std::string bytes;
        std::size_t tail;
    } cases[] = {
        {"empty", "", 0},
        {"ascii", "ab", 0},
        {"whole character at the end", "a\xE2\x82\xAC", 0},
        {"lead byte alone", "a\xE2", 1},
        {"lead and one continuation", "a\xE2\x82", 2},
        {"four-byte missing its last", "\xF0\x9F\x90", 3},
        {"continuations with no lead in reach", "\x80\x80\x80", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(common::utf8_unfinished_tail(c.bytes), c.tail) << c.name;
}

// Everything printed goes through printable: nothing in it may steer or reorder a terminal.
TEST(Text, PrintableShowsTerminalControlsAsQuestionMarks) {
    // One mark stands for one character, not for one byte: C2 9B is two bytes and gives a single
    // question mark. Ill-formed bytes become U+FFFD instead. In the case with lone carriage
    // returns, the first of `\r\r\n` is marked, while the second belongs to the line end and goes
    // away with it.
    const struct {
        const char* name;
        std::string text;
        // Lets newlines and tabs through; a carriage return outside a Windows line end is marked
        // either way.
        bool keep_lines;
        std::string shown;
    } cases[] = {
        {"plain text and letters beyond ASCII", "caf\xC3\xA9 \xE2\x82\xAC", false, "caf\xC3\xA9 \xE2\x82\xAC"},
        {"C0 controls and DEL", std::string("a\x1b[31m\0b\x7f", 9), false, "a?[31m?b?"},
        {"C1 CSI and OSC", "a\xC2\x9B" "31m\xC2\x9D" "0;t\xC2\x9C", false, "a?31m?0;t?"},
        {"first and last C1", "\xC2\x80\xC2\x9F", false, "??"},
        {"just past C1 stays", "\xC2\xA0\xC2\xA9", false, "\xC2\xA0\xC2\xA9"},
        {"bidi embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAE", false, "??"},
        {"bidi isolates", "\xE2\x81\xA6x\xE2\x81\xA9", false, "?x?"},
        {"neighbours of the bidi ranges stay", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", false,
         "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        {"bidi marks", "\xE2\x80\x8E" "a\xE2\x80\x8F" "b\xD8\x9C", false, "?a?b?"},
        {"neighbours of the bidi marks stay", "\xE2\x80\x8D\xE2\x80\x90\xD8\x9B\xD8\x9D", false,
         "\xE2\x80\x8D\xE2\x80\x90\xD8\x9B\xD8\x9D"},
        {"lines and tabs kept when asked", "a\nb\tc\rd", true, "a\nb\tc?d"},
        {"lines and tabs shown otherwise", "a\nb\tc", false, "a?b?c"},
        {"a Windows line end is one line end", "a\r\nb\r\n", true, "a\nb\n"},
        {"a Windows line end is one mark otherwise", "a\r\nb", false, "a?b"},
        {"lone carriage returns stay marked", "a\rb\r\r\nc\r", true, "a?b?\nc?"},
        {"ill-formed bytes", "a\xFF\xC2", false, "a" + fffd + fffd},
    };
    for (const auto& c : cases) EXPECT_EQ(common::printable(c.text, c.keep_lines), c.shown) << c.name;
}

// JSON escapes exactly the controls printable marks that JSON writers leave raw; anything else,
// strings' own escapes and text outside strings included, stays byte for byte.
TEST(Text, JsonEscapesTheControlsWritersLeaveRaw) {
    const struct {
        const char* name;
        std::string json;
        std::string escaped;
    } cases[] = {
        {"first and last C1", "\"\xC2\x80\xC2\x9F\"", R"("\u0080\u009f")"},
        {"CSI and OSC", "\"\xC2\x9B" "31m\xC2\x9D\"", R"("\u009b31m\u009d")"},
        {"bidi embeddings and overrides", "\"\xE2\x80\xAA\xE2\x80\xAE\"", R"("\u202a\u202e")"},
        {"bidi isolates", "\"\xE2\x81\xA6x\xE2\x81\xA9\"", R"("\u2066x\u2069")"},
        {"bidi marks", "\"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C\"", R"("\u200e\u200f\u061c")"},
        {"neighbours stay", "\"\xC2\xA0\xE2\x80\xA9\xE2\x81\xAA\xE2\x80\x8D\"",
         "\"\xC2\xA0\xE2\x80\xA9\xE2\x81\xAA\xE2\x80\x8D\""},
        {"escapes already there and DEL stay", R"({"a":"\u001b\n\\u009b")" "\x7f\"}", R"({"a":"\u001b\n\\u009b")" "\x7f\"}"},
        {"ill-formed bytes stay", "\"\xFF\xC2\"", "\"\xFF\xC2\""},
    };
    for (const auto& c : cases) EXPECT_EQ(common::json_escape_controls(c.json), c.escaped) << c.name;
}

}  // namespace
