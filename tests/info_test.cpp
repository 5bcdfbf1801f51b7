/*
 * Pins down which texts parse_info accepts as an info record, what values the accepted ones yield,
 * and how the functions that read info.json from a perch behave. record and its shorthands build
 * JSON from one reference record, so that a case can differ from an accepted text in a single
 * point. The parsing cases work on strings alone, while the InfoFile cases write the file into a
 * temporary perch, some of them several times over. A refusal shows as an empty optional, without
 * a reason.
 */
#include "common/info.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using common::InfoJson;
using common::parse_info;
using common::PerchState;

// One field of the reference record; `raw` is its JSON text, nullopt leaves the key out.
struct Field {
    std::string key;
    std::optional<std::string> raw;
};

// The same ten fields in the same order as a positional record. client is not among them, so cases
// that need it append it.
const std::vector<Field> kBase = {
    {"mirl_id", R"("m1")"},      {"started", R"("2026-01-01T00:00:00Z")"},
    {"mode", R"("auto")"},       {"pid", "4242"},
    {"session_id", R"("s1")"},   {"state", R"("live")"},
    {"parent_pid", "77"},        {"parent_id", R"("p1")"},
    {"agent_id", R"("a1")"},     {"cwd", R"("/work")"},
};

// The reference record with some fields replaced or dropped, and raw members appended.
std::string record(const std::vector<Field>& overrides = {}, const std::string& extra = "") {
    std::string text = "{";
    for (const Field& base : kBase) {
        std::optional<std::string> raw = base.raw;
        // The last override for a key wins, and one whose key is not in the reference record is
        // dropped without notice. New members therefore go in through extra, which is pasted as it
        // stands and can repeat a key or break the syntax on purpose.
        for (const Field& o : overrides)
            if (o.key == base.key) raw = o.raw;
        if (!raw) continue;
        // Tests the text and not the position in the list, so that dropping mirl_id, the first
        // field, leaves no comma after the opening brace.
        if (text.size() > 1) text += ",";
        text += "\"" + base.key + "\":" + *raw;
    }
    if (!extra.empty()) text += (text.size() > 1 ? "," : "") + extra;
    return text + "}";
}

std::string without(const std::string& key) { return record({{key, std::nullopt}}); }
std::string with(const std::string& key, const std::string& raw) { return record({{key, raw}}); }

struct Case {
    std::string name;
    std::string text;
    bool accepted;
};

// pid takes an unsigned integer up to 4294967295 or a string with whatever text; parent_pid takes
// the same numbers or null, but no string. The form of a number counts as well as its value: -0,
// 4242.0 and 1e3 are refused although they are whole numbers. The six keys from mirl_id to state
// must be present, while the last four of the reference record may be null or absent.
std::vector<Case> tolerance_cases() {
    std::vector<Case> cases = {
        {"reference record", record(), true},
        {"unknown key holding an object", record({}, R"("foo":{"a":[1,{"b":null}],"c":"d"})"), true},
        {"unknown keys of every type",
         record({}, R"("b":true,"n":null,"neg":-1,"f":1.5e300,"s":"x","a":[],"o":{})"), true},
        {"duplicate key inside an ignored value", record({}, R"("foo":{"a":1,"a":2})"), true},
        {"keys in another order",
         R"({"cwd":null,"state":"spine","session_id":"s","pid":1,"mode":"","started":"","mirl_id":""})",
         true},
        {"optional keys all absent",
         record({{"parent_pid", std::nullopt}, {"parent_id", std::nullopt},
                 {"agent_id", std::nullopt}, {"cwd", std::nullopt}}),
         true},
        {"optional keys all null",
         record({{"parent_pid", "null"}, {"parent_id", "null"}, {"agent_id", "null"}, {"cwd", "null"}}),
         true},
        {"pid as digit string", with("pid", R"("4242")"), true},
        {"pid as other text", with("pid", R"("not a pid")"), true},
        {"pid as empty string", with("pid", R"("")"), true},
        {"pid zero", with("pid", "0"), true},
        {"pid at the top of 32 bits", with("pid", "4294967295"), true},
        {"parent_pid at the top of 32 bits", with("parent_pid", "4294967295"), true},
        {"white space around the value", " \t\r\n" + record() + " \n\t\r ", true},
        {"escaped and raw non-ASCII text",
         with("cwd", "\"C:\\\\Users\\\\\xC3\xA9\\u00e9\\ud83d\\ude00\xF0\x9F\x98\x80\""), true},

        {"mirl_id missing", without("mirl_id"), false},
        {"started missing", without("started"), false},
        {"mode missing", without("mode"), false},
        {"pid missing", without("pid"), false},
        {"session_id missing", without("session_id"), false},
        {"state missing", without("state"), false},
        {"mirl_id null", with("mirl_id", "null"), false},
        {"session_id null", with("session_id", "null"), false},
        {"state null", with("state", "null"), false},

        {"pid null", with("pid", "null"), false},
        {"pid negative", with("pid", "-1"), false},
        {"pid minus zero", with("pid", "-0"), false},
        {"pid past 32 bits", with("pid", "4294967296"), false},
        {"pid past 64 bits", with("pid", "18446744073709551616"), false},
        {"pid with a fraction", with("pid", "12.5"), false},
        {"pid integral with a fraction", with("pid", "4242.0"), false},
        {"pid with an exponent", with("pid", "1e3"), false},
        {"pid true", with("pid", "true"), false},
        {"pid object", with("pid", "{}"), false},
        {"pid array", with("pid", "[4242]"), false},

        {"parent_pid as digit string", with("parent_pid", R"("77")"), false},
        {"parent_pid negative", with("parent_pid", "-1"), false},
        {"parent_pid past 32 bits", with("parent_pid", "4294967296"), false},
        {"parent_pid with a fraction", with("parent_pid", "7.0"), false},
        {"parent_pid false", with("parent_pid", "false"), false},

        {"mirl_id a number", with("mirl_id", "1"), false},
        {"started an array", with("started", R"(["x"])"), false},
        {"mode an object", with("mode", "{}"), false},
        {"session_id a bool", with("session_id", "false"), false},
        {"parent_id a number", with("parent_id", "5"), false},
        {"agent_id a bool", with("agent_id", "true"), false},
        {"cwd an array", with("cwd", "[]"), false},

        {"state capitalised", with("state", R"("Live")"), false},
        {"state upper case", with("state", R"("LIVE")"), false},
        {"state with a blank", with("state", R"(" live")"), false},
        {"state unknown word", with("state", R"("dead")"), false},
        {"state empty", with("state", R"("")"), false},
        {"state a number", with("state", "2"), false},

        {"known key twice", record({}, R"("pid":4242)"), false},
        {"unknown key twice", record({}, R"("foo":1,"foo":1)"), false},
        {"key twice through an escape", record({}, R"("p\u0069d":4242)"), false},

        {"empty text", "", false},
        {"white space only", " \n", false},
        {"null document", "null", false},
        {"number document", "4242", false},
        {"string document", R"("live")", false},
        {"text after the value", record() + " x", false},
        {"second document", record() + record(), false},
        {"NUL after the value", record() + std::string(1, '\0'), false},
        {"NUL and text after the value", record() + std::string(1, '\0') + "junk", false},
        {"NUL inside a string", with("cwd", std::string("\"a\0b\"", 5)), false},
        {"trailing comma", record({}, R"("x":1,)"), false},
        {"comment", "/* c */" + record(), false},
        {"byte-order mark", "\xEF\xBB\xBF" + record(), false},
        {"invalid UTF-8 byte", with("cwd", "\"\xFF\""), false},
        {"overlong UTF-8", with("cwd", "\"\xC0\xAF\""), false},
        {"raw surrogate", with("cwd", "\"\xED\xA0\x80\""), false},
        {"UTF-8 past U+10FFFF", with("cwd", "\"\xF4\x90\x80\x80\""), false},
        {"truncated UTF-8", with("cwd", "\"\xE2\x82\""), false},
        {"lone escaped surrogate", with("cwd", R"("\ud800")"), false},
        {"invalid UTF-8 in an ignored value", record({}, "\"foo\":\"\xFF\""), false},
        {"client text", record({}, R"("client":"codex")"), true},
        {"client of another type, ignored", record({}, R"("client":5)"), true},
        {"client an object, ignored", record({}, R"("client":{"a":[1]})"), true},
        {"client given twice", record({}, R"("client":"a","client":"b")"), false},

        {"invalid UTF-8 in an ignored key", record({}, "\"\xFF\":1"), false},
        {"control character in a string", with("cwd", "\"a\tb\""), false},

        {"positional record",
         R"(["m1","2026","auto",4242,"s1","live",77,"p1","a1","/work"])", true},
        {"positional with nulls and a text pid",
         R"(["m1","2026","auto","x","s1","touch",null,null,null,null])", true},
        {"positional nine elements", R"(["m1","2026","auto",4242,"s1","live",77,"p1","a1"])", false},
        {"positional eleven elements",
         R"(["m1","2026","auto",4242,"s1","live",77,"p1","a1","/work","x"])", false},
        {"positional out of order",
         R"(["m1","2026","auto","live",4242,"s1",77,"p1","a1","/work"])", false},
        {"positional parent_pid as text",
         R"(["m1","2026","auto",4242,"s1","live","77","p1","a1","/work"])", false},
        {"positional required null",
         R"(["m1",null,"auto",4242,"s1","live",77,"p1","a1","/work"])", false},
        {"positional nested element",
         R"(["m1","2026","auto",4242,"s1","live",77,"p1","a1",["/work"]])", false},
        {"positional empty", "[]", false},
    };
    return cases;
}

// Checks acceptance alone; the values are the business of the next test. A positional record
// passes with exactly ten elements in the fixed order, so nine and eleven are refused, and null
// can stand for the last four but not for started. White space may surround the value, yet a
// single NUL after it is enough for a refusal.
TEST(InfoParse, ToleranceRules) {
    for (const Case& c : tolerance_cases()) {
        EXPECT_EQ(parse_info(c.text).has_value(), c.accepted) << c.name << ": " << c.text;
    }
}

TEST(InfoParse, FieldsLandWhereTheyBelong) {
    // The nested mirl_id has to be skipped together with the unknown key around it; a parser
    // matching key names at every depth could report "wrong".
    auto info = parse_info(record({}, R"("foo":{"mirl_id":"wrong"})"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mirl_id, "m1");
    EXPECT_EQ(info->started, "2026-01-01T00:00:00Z");
    EXPECT_EQ(info->mode, "auto");
    // A PidValue remembers whether the pid was written as a number or as text. Naming the 32-bit
    // type picks the number; further down the same digits in quotes compare equal to a string and
    // are not converted.
    EXPECT_EQ(info->pid, common::PidValue(std::uint32_t{4242}));
    EXPECT_EQ(info->session_id, "s1");
    EXPECT_EQ(info->state, PerchState::Live);
    EXPECT_EQ(info->parent_pid, 77u);
    EXPECT_EQ(info->parent_id, "p1");
    EXPECT_EQ(info->agent_id, "a1");
    EXPECT_EQ(info->cwd, "/work");
    EXPECT_EQ(info->client, std::nullopt);
    EXPECT_EQ(parse_info(record({}, R"("client":"codex")"))->client, "codex");
    EXPECT_EQ(parse_info(record({}, R"("client":[1])"))->client, std::nullopt);

    auto positional = parse_info(R"(["m","t","x","4242","s","working",1,null,"a",null])");
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->mirl_id, "m");
    EXPECT_EQ(positional->started, "t");
    EXPECT_EQ(positional->mode, "x");
    EXPECT_EQ(positional->pid, common::PidValue(std::string("4242")));
    EXPECT_EQ(positional->session_id, "s");
    EXPECT_EQ(positional->state, PerchState::Working);
    EXPECT_EQ(positional->parent_pid, 1u);
    EXPECT_EQ(positional->parent_id, std::nullopt);
    EXPECT_EQ(positional->agent_id, "a");
    EXPECT_EQ(positional->cwd, std::nullopt);
}

TEST(InfoParse, NullAndAbsentOptionalsAreNone) {
    for (const std::string& text :
         {record({{"parent_pid", "null"}, {"parent_id", "null"}, {"agent_id", "null"}, {"cwd", "null"}}),
          record({{"parent_pid", std::nullopt}, {"parent_id", std::nullopt},
                  {"agent_id", std::nullopt}, {"cwd", std::nullopt}})}) {
        auto info = parse_info(text);
        ASSERT_TRUE(info) << text;
        EXPECT_EQ(info->parent_pid, std::nullopt) << text;
        EXPECT_EQ(info->parent_id, std::nullopt) << text;
        EXPECT_EQ(info->agent_id, std::nullopt) << text;
        EXPECT_EQ(info->cwd, std::nullopt) << text;
    }
}

// An agent may be caught writing its file: no cut of a record reads as one.
TEST(InfoParse, EveryTruncationIsRefused) {
    const std::string full = record();
    // Runs from the empty text to the record without its closing brace. An object is complete only
    // at that brace, so no shorter prefix can be valid.
    for (std::size_t size = 0; size < full.size(); ++size)
        EXPECT_FALSE(parse_info(full.substr(0, size))) << size;
}

TEST(InfoParse, DeepNestingNeitherCrashesNorCounts) {
    // A parser that recurses for each level would be likely to run out of stack long before a
    // million. Unclosed text is refused; the balanced array is well-formed JSON but is refused as
    // a record, as it has one element and not ten.
    constexpr std::size_t kDepth = 1'000'000;
    const std::string open(kDepth, '['), close(kDepth, ']');
    EXPECT_FALSE(parse_info(open));
    EXPECT_FALSE(parse_info(open + close));
    EXPECT_FALSE(parse_info(record({}, "\"foo\":" + open)));
    // Balanced nesting under an unknown key is just another ignored value.
    EXPECT_TRUE(parse_info(record({}, "\"foo\":" + open + close)));

    std::string objects;
    for (std::size_t i = 0; i < kDepth / 10; ++i) objects += R"({"a":)";
    objects += "1" + std::string(kDepth / 10, '}');
    EXPECT_TRUE(parse_info(record({}, "\"foo\":" + objects)));
}

TEST(InfoParse, StateWordsRoundTrip) {
    for (PerchState state : {PerchState::Listener, PerchState::Capsule, PerchState::Live,
                             PerchState::Psyche, PerchState::Spine, PerchState::Touch,
                             PerchState::Working}) {
        // Each word goes back through parse_perch_state and through a whole record, so the two
        // ways of reading a state cannot drift apart.
        const std::string word(common::to_string(state));
        EXPECT_EQ(common::parse_perch_state(word), state) << word;
        auto info = parse_info(with("state", "\"" + word + "\""));
        ASSERT_TRUE(info) << word;
        EXPECT_EQ(info->state, state) << word;
    }
    // The round trip would still pass if both directions agreed on a wrong spelling, so one word
    // is fixed outright. The words are case-sensitive, and an empty one names no state.
    EXPECT_EQ(common::to_string(PerchState::Psyche), "psyche");
    EXPECT_EQ(common::parse_perch_state("Working"), std::nullopt);
    EXPECT_EQ(common::parse_perch_state(""), std::nullopt);
}

class InfoFile : public testing_support::TempHome {};

TEST_F(InfoFile, PidsAreReadAfreshEachCall) {
    const auto perch = make_perch("agent");
    const auto file = perch / "info.json";

    EXPECT_EQ(common::read_info(perch), std::nullopt);
    EXPECT_EQ(common::info_pid(perch), std::nullopt);
    EXPECT_EQ(common::info_parent_pid(perch), std::nullopt);

    testing_support::write_file(file, testing_support::info_json("4242", "live", "77"));
    // The one file is rewritten between the calls, so a remembered answer would show: the pid goes
    // from 4242 to none twice and then to 9.
    EXPECT_EQ(common::info_pid(perch), 4242u);
    EXPECT_EQ(common::info_parent_pid(perch), 77u);

    // The same digits as text: the file still reads, but names no process.
    testing_support::write_file(file, testing_support::info_json("\"4242\"", "live"));
    // The record is valid with a text pid, but info_pid gives only a number, so an empty result
    // from it does not mean that the file is unreadable.
    ASSERT_TRUE(common::read_info(perch));
    EXPECT_EQ(common::info_pid(perch), std::nullopt);
    EXPECT_EQ(common::info_parent_pid(perch), std::nullopt);

    testing_support::write_file(file, testing_support::info_json("4242", "live", "\"77\""));
    // Text is not allowed in parent_pid, so the whole record is refused and its valid pid of 4242
    // is lost with it.
    EXPECT_EQ(common::read_info(perch), std::nullopt);
    EXPECT_EQ(common::info_pid(perch), std::nullopt);

    testing_support::write_file(file, testing_support::info_json("9", "capsule", "null"));
    EXPECT_EQ(common::info_pid(perch), 9u);
    EXPECT_EQ(common::info_parent_pid(perch), std::nullopt);
    ASSERT_TRUE(common::read_info(perch));
    EXPECT_EQ(common::read_info(perch)->state, PerchState::Capsule);
}

TEST_F(InfoFile, UnreadableFilesReadAsNothing) {
    const auto perch = make_perch("agent");
    // On POSIX systems a directory can be opened for reading and fails at the read, so both steps
    // have to lead to an empty result.
    std::filesystem::create_directories(perch / "info.json");
    EXPECT_EQ(common::read_info(perch), std::nullopt);
    EXPECT_EQ(common::info_pid(perch), std::nullopt);

    EXPECT_EQ(common::read_info(home() / "no-such-perch"), std::nullopt);
}

TEST_F(InfoFile, LargeFilesAreReadWhole) {
    const auto perch = make_perch("agent");
    const auto file = perch / "info.json";
    const std::string big(32 * 1024 * 1024, 'x');

    // The record's last key lies past the whole bulk, so a short read would lose it.
    testing_support::write_file(file, record({{"pid", std::nullopt}}, "\"foo\":\"" + big + "\",\"pid\":5"));
    // The reference pid is dropped and 5 appended after 32 MiB of text. Had it been kept, the key
    // would occur twice and the record would be refused.
    EXPECT_EQ(common::info_pid(perch), 5u);

    testing_support::write_file(file, record() + big);
    EXPECT_EQ(common::read_info(perch), std::nullopt);

    std::string many = "[";
    // Each element is 18 bytes, so this is about 18 MB of small values, which tries the number of
    // ignored values rather than the length of one. The null after the loop is needed because JSON
    // allows no comma before the closing bracket.
    for (int i = 0; i < 1'000'000; ++i) many += "{\"k\":[1,2.5,\"s\"]},";
    many += "null]";
    testing_support::write_file(file, record({}, "\"foo\":" + many));
    EXPECT_EQ(common::info_pid(perch), 4242u);
}

}  // namespace
