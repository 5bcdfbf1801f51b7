#pragma once
// The one UTF-8 decoder: names cross the floor as UTF-8, and what is shown of an ill-formed
// name is decided here, below every layer that shows one.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

struct Utf8Decoded {
    char32_t code_point;  // meaningful only when well_formed
    std::size_t length;   // bytes consumed: the sequence, or the maximal ill-formed subpart
    bool well_formed;
};

// Decodes the sequence at `pos` (< bytes.size()). Pure; any thread.
Utf8Decoded decode_utf8_at(std::string_view bytes, std::size_t pos);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed sequence with U+FFFD, as names of directory entries are shown.
std::string lossy_utf8(std::string_view bytes);

}  // namespace platform
