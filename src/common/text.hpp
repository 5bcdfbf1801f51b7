#pragma once
// UTF-8 helpers shared by everything that handles text from outside.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Why the text could not be stored and read back exactly as it is ("holds a NUL byte" or "is
// not valid UTF-8"), or nullopt when it can: readers of SQLite text expect UTF-8, and many
// stop at the first NUL.
std::optional<std::string_view> storage_fault(std::string_view text);

// Replaces every ill-formed sequence with U+FFFD, as names of directory entries are shown.
std::string lossy_utf8(std::string_view bytes);

// True for the characters that steer a terminal or reorder what it shows: C0 controls and DEL,
// C1 controls (U+0080..U+009F, CSI and OSC among them) and the bidirectional embeddings,
// overrides and isolates (U+202A..U+202E, U+2066..U+2069).
bool is_terminal_control(char32_t c);

// The text made safe to print to a terminal: lossy UTF-8 with every terminal control shown as
// '?' (line feeds and tabs kept when `keep_lines`). Everything printed goes through it.
std::string printable(std::string_view text, bool keep_lines = false);

// Strips leading and trailing characters with the Unicode White_Space property.
// Ill-formed bytes are never white space, so they stop the trim.
std::string_view trim_white_space(std::string_view text);

// The value of a text of ASCII decimal digits only (no sign, no spaces, not empty) that is at
// most `max`; nullopt for anything else.
std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t max);

}  // namespace common
