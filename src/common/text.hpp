#pragma once
// UTF-8 helpers shared by everything that handles text from outside.

#include <string>
#include <string_view>

namespace common {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed sequence with U+FFFD, as names of directory entries are shown.
std::string lossy_utf8(std::string_view bytes);

// Strips leading and trailing characters with the Unicode White_Space property.
// Ill-formed bytes are never white space, so they stop the trim.
std::string_view trim_white_space(std::string_view text);

}  // namespace common
