#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Deep nesting is unreadable input, refused before it is built: a value this deep would take
// the process down when freed.
TEST(ParseJson, RefusesNestingBeyondTheLimit) {
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    const Case cases[] = {
        {"at the limit", nested(common::kJsonDepthLimit), true},
        {"one level more", nested(common::kJsonDepthLimit + 1), false},
        {"deep inside an object", "{\"a\":" + nested(200000) + "}", false},
        {"deep objects", std::string(200000, '{').append("}"), false},
        {"invalid", "{\"a\": [", false},
        {"scalar", "42", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::parse_json(c.text).has_value(), c.readable);
        EXPECT_EQ(common::parse_json<nlohmann::ordered_json>(c.text).has_value(), c.readable);
    }
}

// A reader answers "too deep" and "not JSON" differently: the error says which the parse met
// first, and where a text that is not JSON went wrong.
TEST(ParseJson, TellsTooDeepFromNotJson) {
    using Kind = common::JsonError::Kind;
    struct Case {
        const char* name;
        std::string text;
        Kind kind;
        std::size_t byte;
    };
    const Case cases[] = {
        {"cut short", "{\"a\": [", Kind::NotJson, 8},
        {"not JSON at all", "nope", Kind::NotJson, 2},
        {"too deep and valid", nested(5), Kind::TooDeep, 0},
        {"too deep, then broken", "[[[[[[ x", Kind::TooDeep, 0},
        {"broken before it is too deep", "[x[[[[[", Kind::NotJson, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = common::parse_json(c.text, 4);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind, c.kind);
        EXPECT_EQ(parsed.error().byte, c.byte);
    }
}

// A file JavaScript wrote may hold lone surrogate escapes; they are read and written back as
// they were, while everything else stays ordinary JSON.
TEST(LoneSurrogates, RoundTripThroughParseAndDump) {
    struct Case {
        const char* name;
        std::string text;
        bool hidden;
        std::string written;  // the value dumped and restored
    };
    const Case cases[] = {
        {"lone high", R"({"a":"cut \ud83d"})", true, R"({"a":"cut \ud83d"})"},
        {"lone low, upper case", R"({"a":"\uDE00!"})", true, R"({"a":"\ude00!"})"},
        {"high then a non-surrogate", R"({"a":"\ud83d\u0041"})", true, R"({"a":"\ud83dA"})"},
        {"in a key", R"({"\udbff":1})", true, R"({"\udbff":1})"},
        {"a pair is a character", R"({"a":"\ud83d\ude00"})", false, "{\"a\":\"\xF0\x9F\x98\x80\"}"},
        {"an escaped backslash", R"({"a":"\\ud83d"})", false, R"({"a":"\\ud83d"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hidden = common::hide_lone_surrogates(c.text);
        ASSERT_TRUE(hidden.has_value());
        EXPECT_EQ(hidden->hidden, c.hidden);
        const auto value = common::parse_json<nlohmann::ordered_json>(hidden->text);
        ASSERT_TRUE(value.has_value()) << hidden->text;
        EXPECT_EQ(common::restore_lone_surrogates(value->dump()), c.written);
    }
    // A character of the stand-in range of the file's own could not be told from a lone
    // surrogate on the way back.
    EXPECT_FALSE(common::hide_lone_surrogates("{\"a\":\"\\ud83d\",\"b\":\"\xF4\x8F\xA0\x80\"}").has_value());
    EXPECT_FALSE(common::hide_lone_surrogates(R"({"a":"\ud83d","b":"\udbfe\udc00"})").has_value());
    const auto own = common::hide_lone_surrogates("{\"b\":\"\xF4\x8F\xA0\x80\"}");
    ASSERT_TRUE(own.has_value());
    EXPECT_FALSE(own->hidden);
}

}  // namespace
