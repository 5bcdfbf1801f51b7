#pragma once
// Editing a JSON text another program owns without rewriting it: only the values that change
// are replaced, members and elements that go are cut out with their own lines, and new ones
// are added after the last in the style around them (its indentation, its line ends). So the
// user's comments, spacing, key order and final newline stay, and a merge that is undone by
// the reverse merge gives back the text byte for byte.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common {

// The text with every comment (`//` to the end of its line, `/* ... */`, one left open running
// to the end) turned into spaces, as the strip-json-comments reader does; every byte keeps
// its offset and its line ends. Text inside strings is left alone.
std::string blank_json_comments(std::string_view text);

// `text`, which holds the JSON value `before` (comments allowed, lone surrogate escapes read as
// hide_lone_surrogates reads them), changed so that it holds `after`. With `restore_surrogates`
// the new parts' hidden surrogates are written back as escapes. A part whose layout cannot be
// followed (an object with a key twice) is written anew in full at its place.
std::string splice_json(std::string_view text, const nlohmann::ordered_json& before, const nlohmann::ordered_json& after,
                        bool restore_surrogates);

}  // namespace common
