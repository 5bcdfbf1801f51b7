#pragma once
// Reading JSON that anyone may have written. A value nested a hundred thousand levels deep
// parses fine (nlohmann keeps the parser's nesting on the heap) but is freed by recursion,
// one stack frame per level, so a text nested deeper than a limit is refused before any of
// its deep part is built: it reads as unreadable input, like any invalid text.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace common {

// The compact text of `value` (no whitespace, ill-formed UTF-8 written as U+FFFD) with the
// terminal controls escaped (json_escape_controls): how every JSON we print, log or hand a
// client is written. Never throws for text; files of the user's keep their own writers.
template <class Json>
std::string compact_json(const Json& value) {
    return json_escape_controls(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The deepest nesting of arrays and objects we read: far beyond any settings file, event or
// request, and far below what the stack can free.
inline constexpr int kJsonDepthLimit = 100;

// Why a text was not read.
struct JsonError {
    enum class Kind { NotJson, TooDeep };
    Kind kind = Kind::NotJson;
    // For NotJson, the byte the parser stopped at as it counts them; 0 when not known.
    std::size_t byte = 0;
};

// The value of a JSON text, or why there is none: it is not valid JSON, or it nests arrays and
// objects more than `depth_limit` levels deep (a top-level object is one level), whichever the
// parse met first. Never throws.
template <class Json = nlohmann::json>
std::expected<Json, JsonError> parse_json(std::string_view text, int depth_limit = kJsonDepthLimit) {
    bool too_deep = false;
    // Called with the depth of the container about to open; refusing it keeps everything
    // inside from being built, and the parse itself goes on without recursion.
    const auto refuse_deep = [&](int depth, typename Json::parse_event_t event, Json&) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= depth_limit) too_deep = true;
        return !too_deep;
    };
    const std::unexpected<JsonError> deep(JsonError{.kind = JsonError::Kind::TooDeep});
    try {
        Json value = Json::parse(text.begin(), text.end(), refuse_deep);
        if (too_deep) return deep;
        if (value.is_discarded()) return std::unexpected(JsonError{});
        return value;
    } catch (const typename Json::parse_error& error) {
        if (too_deep) return deep;
        return std::unexpected(JsonError{.kind = JsonError::Kind::NotJson, .byte = error.byte});
    } catch (...) {
        return std::unexpected(JsonError{});  // memory: unreadable like the rest
    }
}

// JavaScript's JSON writer puts a string's lone UTF-16 surrogate (half of an emoji cut in two)
// as an escape such as "\ud83d", which is not Unicode and which nlohmann refuses. A file such a
// program writes is read through hide_lone_surrogates and written back through
// restore_lone_surrogates, so those strings come back byte for byte as escapes.
struct HiddenSurrogates {
    std::string text;
    bool hidden = false;  // some escape was replaced: restore before writing
};
// The text with each lone surrogate escape replaced by the escape of the code point
// U+10F800 + (surrogate - 0xD800), at the end of the last private-use plane. nullopt when the
// text holds such a code point of its own as well as a lone surrogate: the two could not be
// told apart on the way back.
std::optional<HiddenSurrogates> hide_lone_surrogates(std::string_view text);
// Turns those code points, as UTF-8 in JSON text written with ensure_ascii off, back into
// their "\udXXX" escapes.
std::string restore_lone_surrogates(std::string_view text);

}  // namespace common
