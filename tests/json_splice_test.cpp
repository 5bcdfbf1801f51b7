// Editing a JSON text in place: only what changes is touched, and a change undone by the
// reverse change gives the text back byte for byte, whatever its indentation, comments and
// line ends.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/json.hpp"
#include "common/json_splice.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Comments are blanked first because the parse takes plain JSON. A text that cannot be read
// becomes a JSON string, which equals none of the objects and arrays expected here, so a broken
// splice shows up as a failed comparison and not as a crash.
Json value_of(const std::string& text) {
    return common::parse_json<Json>(common::blank_json_comments(text)).value_or(Json("not JSON"));
}

TEST(JsonSplice, CommentsAreBlankedOutsideStringsOnly) {
    // Each byte of a comment becomes one space and line ends stay, so offsets in the blanked text
    // still fit the original. In the first case the space before the comment and its seven bytes
    // give eight spaces. An escaped quote does not end a string, but a quote after an escaped
    // backslash does.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"a\": 1} // note\n", "{\"a\": 1}        \n"},
        {"{/* x */\"a\": \"//not\"}", "{       \"a\": \"//not\"}"},
        {"{\"a\": \"q\\\"//\"}//z", "{\"a\": \"q\\\"//\"}   "},
        {"{\"a\":1}\r\n// c\r\n", "{\"a\":1}\r\n    \r\n"},
        {"{} /* open to the end\n", "{} " + std::string(18, ' ') + "\n"},
        {"{\"a\\\\\": 1 /* after an escaped backslash */}", "{\"a\\\\\": 1 " + std::string(32, ' ') + "}"},
    };
    for (const auto& [text, blanked] : cases) EXPECT_EQ(common::blank_json_comments(text), blanked) << text;
}

struct SpliceCase {
    const char* name;
    std::string text;
    // Edits a parsed copy of the value, never the text.
    std::function<void(Json&)> change;
    std::string expected;  // "" when only the round trip is checked
};

// What install does to a user's file and uninstall undoes: adding members and elements at the
// end of objects and arrays, then taking them out again.
TEST(JsonSplice, AddedThenRemovedGivesTheTextBack) {
    const Json mirl = {{"command", "/usr/bin/mirl"}, {"args", Json::array({"mcp"})}};
    // New lines take their indentation from the text: four spaces, tabs or, with nothing to go by
    // as in "{}", two spaces. A container already on one line with content stays on one line. The
    // comma goes right after the last value, ahead of a comment that follows it, as before "//
    // keep".
    const SpliceCase cases[] = {
        {"four-space indents and no final newline",
         "{\n    \"model\": {\n        \"name\": \"g\"\n    }\n}",
         [&](Json& j) { j["mcpServers"]["mirl"] = mirl; },
         "{\n    \"model\": {\n        \"name\": \"g\"\n    },\n    \"mcpServers\": {\n        \"mirl\": {\n"
         "            \"command\": \"/usr/bin/mirl\",\n            \"args\": [\n                \"mcp\"\n"
         "            ]\n        }\n    }\n}"},
        {"a member added to an object of the user's",
         "{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"}\n  },\n  \"theme\": \"dark\"\n}\n",
         [&](Json& j) { j["mcpServers"]["mirl"] = "m"; },
         "{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"},\n    \"mirl\": \"m\"\n  },\n  \"theme\": \"dark\"\n}\n"},
        {"comments on every side",
         "// my settings\n{\n  /* the model */\n  \"model\": \"g\", // fast\n  \"hooks\": {\n    \"BeforeAgent\": [\n"
         "      {\"hooks\": [{\"command\": \"mine\"}]} // keep\n    ]\n  }\n}\n/* end */\n",
         [](Json& j) {
             // The library reads a brace list made only of pairs that start with a string as an
             // object, so Json::array spells out where a list is meant.
             j["hooks"]["BeforeAgent"].push_back({{"hooks", Json::array({{{"command", "ours"}}})}});
             j["hooks"]["AfterAgent"] = Json::array({1});
             j["mcpServers"] = Json::object();
         },
         "// my settings\n{\n  /* the model */\n  \"model\": \"g\", // fast\n  \"hooks\": {\n    \"BeforeAgent\": [\n"
         "      {\"hooks\": [{\"command\": \"mine\"}]}, // keep\n      {\n        \"hooks\": [\n          {\n"
         "            \"command\": \"ours\"\n          }\n        ]\n      }\n    ],\n    \"AfterAgent\": [\n      1\n"
         "    ]\n  },\n  \"mcpServers\": {}\n}\n/* end */\n"},
        {"empty object", "{}", [](Json& j) { j["a"] = Json::array({"x"}); }, "{\n  \"a\": [\n    \"x\"\n  ]\n}"},
        {"empty list", "{\"allow\": []}\n", [](Json& j) { j["allow"].push_back("r"); }, "{\"allow\": [\n  \"r\"\n]}\n"},
        {"on one line", "{\"a\": [1, 2], \"b\": true}", [](Json& j) {
             j["a"].push_back(3);
             j["c"] = "x";
         },
         "{\"a\": [1, 2, 3], \"b\": true, \"c\": \"x\"}"},
        {"windows line ends", "{\r\n\t\"a\": 1\r\n}\r\n", [](Json& j) { j["b"] = {{"c", 2}}; },
         "{\r\n\t\"a\": 1,\r\n\t\"b\": {\r\n\t\t\"c\": 2\r\n\t}\r\n}\r\n"},
    };
    for (const SpliceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Json before = value_of(c.text);
        ASSERT_TRUE(before.is_object());
        Json after = before;
        c.change(after);
        // The edits follow from the difference between the two values, and before must be the
        // value of the text passed in. Swapping the two values below, with the new text, asks for
        // the reverse change.
        const std::string added = common::splice_json(c.text, before, after, false);
        EXPECT_EQ(added, c.expected);
        EXPECT_EQ(value_of(added), after);
        EXPECT_EQ(common::splice_json(added, after, before, false), c.text);
    }
}

// Edits elsewhere than at the end touch only what they change.
TEST(JsonSplice, ChangesInPlaceKeepTheRest) {
    // Taking out "b" removes its line with the comment behind it, but the comment line above
    // stays. For the key given twice, the parser keeps the last value, so "k" is 2 in the value
    // while the text has two members; the object is then written out from the value.
    const SpliceCase cases[] = {
        {"a value replaced", "{\n  // path\n  \"command\": \"/old/mirl\", /* mine */\n  \"n\": 1\n}",
         [](Json& j) { j["command"] = "/new/mirl"; },
         "{\n  // path\n  \"command\": \"/new/mirl\", /* mine */\n  \"n\": 1\n}"},
        {"a member out of the middle, with its line",
         "{\n  \"a\": 1,\n  // about b\n  \"b\": 2, // b\n  \"c\": 3\n}",
         [](Json& j) { j.erase("b"); },
         "{\n  \"a\": 1,\n  // about b\n  \"c\": 3\n}"},
        {"elements out of a list on one line", "[1, 2, 3, 4]", [](Json& j) {
             // The second index counts after the first removal: [1, 2, 3, 4] becomes [1, 3, 4],
             // and index 2 is then the 4.
             j.erase(1);
             j.erase(2);
         },
         "[1, 3]"},
        {"the only member out, its comment kept", "{\n  \"a\": 1 // gone\n}", [](Json& j) { j.erase("a"); },
         "{\n   // gone\n}"},
        {"an element new in the middle rewrites the list", "{\"l\": [1,2]}", [](Json& j) {
             j["l"] = Json::array({1, 5, 2});
         },
         "{\"l\": [\n  1,\n  5,\n  2\n]}"},
        {"a key twice is written anew", "{\"o\": {\"k\": 1, \"k\": 2}}", [](Json& j) { j["o"]["z"] = 0; },
         "{\"o\": {\n  \"k\": 2,\n  \"z\": 0\n}}"},
    };
    for (const SpliceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Json before = value_of(c.text);
        Json after = before;
        c.change(after);
        // There is no reverse splice here, since the values do not hold a dropped comment or the
        // old layout of a rewritten list.
        const std::string spliced = common::splice_json(c.text, before, after, false);
        EXPECT_EQ(spliced, c.expected);
        EXPECT_EQ(value_of(spliced), after);
    }
}

}  // namespace
