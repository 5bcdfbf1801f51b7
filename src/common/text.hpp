#pragma once
// UTF-8 helpers shared by everything that handles text from outside.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace common {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
using platform::is_valid_utf8;

// The length of the UTF-8 sequence `lead` begins by its form alone (2, 3 or 4 for a lead byte
// of that form, else 1); whether the sequence is well-formed is is_valid_utf8's to say.
std::size_t utf8_sequence_length(unsigned char lead);

// The longest start of `text` of at most `limit` bytes that does not end inside a UTF-8
// sequence. Where more continuation bytes stand at the cut than a character holds (not
// UTF-8), the cut is made at `limit`.
std::string_view utf8_cut(std::string_view text, std::size_t limit);

// How many bytes at the end of `bytes` (0 to 3) begin a UTF-8 sequence that what follows may
// yet finish. Cutting before them decodes as the whole text would: a decoder never takes a
// byte that is not a continuation byte into an earlier sequence.
std::size_t utf8_unfinished_tail(std::string_view bytes);

// Why the text could not be stored and read back exactly as it is ("holds a NUL byte" or "is
// not valid UTF-8"), or nullopt when it can: readers of SQLite text expect UTF-8, and many
// stop at the first NUL.
std::optional<std::string_view> storage_fault(std::string_view text);

// Replaces every ill-formed sequence with U+FFFD, as names of directory entries are shown.
using platform::lossy_utf8;

// True for the characters that steer a terminal or reorder what it shows: C0 controls and DEL,
// C1 controls (U+0080..U+009F, CSI and OSC among them), the bidirectional embeddings,
// overrides and isolates (U+202A..U+202E, U+2066..U+2069) and the bidirectional marks (U+200E,
// U+200F, U+061C).
bool is_terminal_control(char32_t c);

// The text made safe to print to a terminal: lossy UTF-8 with every terminal control shown as
// '?'. With `keep_lines` line feeds and tabs are kept, and so is a Windows line end (CR LF),
// as a line feed; without, a CR LF is one '?'. A lone CR is a '?' either way. Everything
// printed goes through it.
std::string printable(std::string_view text, bool keep_lines = false);

// JSON text with every terminal control that JSON writers copy raw written as a \u escape
// instead: the C1 and bidirectional controls of is_terminal_control ("\u009b", "\u202e").
// Writers escape C0 controls already, and DEL stays as they copy it. Valid JSON stays valid
// and means the same, as such characters can only stand inside its strings; ill-formed bytes
// are copied as they are. Every JSON we print or hand a client goes through it.
std::string json_escape_controls(std::string_view json_text);

// Strips leading and trailing characters with the Unicode White_Space property.
// Ill-formed bytes are never white space, so they stop the trim.
std::string_view trim_white_space(std::string_view text);

// The value of a text of ASCII decimal digits only (no sign, no spaces, not empty) that is at
// most `max`; nullopt for anything else.
std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max);

}  // namespace common
