/*
 * Turns text into one literal word for a POSIX shell.
 */
#include "integrations/shell_word.hpp"

#include <algorithm>

namespace integrations {

std::string shell_quoted(std::string_view text) {
    std::string quoted = "'";
    // A quote closes the string, adds an escaped quote and reopens it.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string shell_word(std::string_view text, std::string_view also_bare) {
    // Empty text must be quoted, or the word would vanish.
    const bool bare = !text.empty() && std::ranges::all_of(text, [also_bare](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               also_bare.find(c) != std::string_view::npos;
    });
    return bare ? std::string(text) : shell_quoted(text);
}

}  // namespace integrations
