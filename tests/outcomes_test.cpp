/*
 * Pins the exact JSON text that to_json writes for the outcome records, including key order,
 * spacing, escapes and null. A result is either that text or an error message, and json_or_error
 * folds the two into one string for comparing. The tables also hold the enumeration names from
 * to_string against those in the JSON, and check that values with no name and strings that are not
 * UTF-8 produce an error instead of output.
 */
#include "common/outcomes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace common;

// An error gets a prefix that no JSON object starts with, so it cannot pass for the expected text,
// and a failed comparison prints its message.
std::string json_or_error(const std::expected<std::string, std::string>& result) {
    return result ? *result : "error: " + result.error();
}

TEST(Outcomes, FullTextsOfEveryRecord) {
    EXPECT_EQ(json_or_error(to_json(SendOutcome{"test", SendStatus::NoPerch, false})),
              R"({"target":"test","status":"no_perch","queued":false})");
    // An absent reply keeps its key and is written as a bare null.
    EXPECT_EQ(json_or_error(to_json(RingOutcome{"target", RingStatus::Queued, std::nullopt})),
              R"({"target":"target","status":"queued","reply":null})");
    EXPECT_EQ(json_or_error(to_json(WhoamiOutcome{"test-agent", true})),
              R"({"mirl_id":"test-agent","is_live":true})");
    // The records are filled by position: id, pending, state, online, is_live. The two flags
    // differ, so swapping them would change the text.
    EXPECT_EQ(json_or_error(to_json(ListOutcome{{{"agent1", 3, "listener", true, false}}, {}})),
              R"({"online":[{"id":"agent1","pending":3,"state":"listener","online":true,)"
              R"("is_live":false}],"offline":[]})");
    EXPECT_EQ(json_or_error(to_json(StopOutcome{{"agent1"}, StopMode::Single})),
              R"({"stopped":["agent1"],"mode":"single"})");
    EXPECT_EQ(json_or_error(to_json(DoctorOutcome{{{"test-check", "pass", "all good"}}, 1, 0, 0})),
              R"({"checks":[{"name":"test-check","status":"pass","detail":"all good"}],)"
              R"("pass_count":1,"warn_count":0,"fail_count":0})");
    // The counts 2 and 1 differ, so a mix-up of inbox and spool would show.
    EXPECT_EQ(json_or_error(to_json(ForgetOutcome{"agent1", ForgetStatus::HoldsMessages, 2, 1})),
              R"({"id":"agent1","status":"holds_messages","inbox":2,"spool":1})");
}

TEST(Outcomes, RingReplyPresentIsAString) {
    EXPECT_EQ(json_or_error(to_json(RingOutcome{"b", RingStatus::SentAndReplied, "pong"})),
              R"({"target":"b","status":"sent_and_replied","reply":"pong"})");
    // An empty reply is still a reply, not an absent one.
    EXPECT_EQ(json_or_error(to_json(RingOutcome{"b", RingStatus::SentAndReplied, ""})),
              R"({"target":"b","status":"sent_and_replied","reply":""})");
}

TEST(Outcomes, EveryEnumerationValueHasItsName) {
    struct SendCase {
        SendStatus status;
        const char* name;
    };
    for (const auto& c : {SendCase{SendStatus::Sent, "sent"}, SendCase{SendStatus::Queued, "queued"},
                          SendCase{SendStatus::NoPerch, "no_perch"},
                          SendCase{SendStatus::EmptyMessage, "empty_message"}}) {
        EXPECT_EQ(to_string(c.status), c.name);
        // The name is spliced between two fixed pieces, so Sent must give
        // {"target":"t","status":"sent","queued":true}. The status and the flag are written
        // independently: NoPerch with queued true is accepted too.
        EXPECT_EQ(json_or_error(to_json(SendOutcome{"t", c.status, true})),
                  std::string(R"({"target":"t","status":")") + c.name + R"(","queued":true})");
    }
    struct RingCase {
        RingStatus status;
        const char* name;
    };
    for (const auto& c :
         {RingCase{RingStatus::SentAndReplied, "sent_and_replied"},
          RingCase{RingStatus::Queued, "queued"}, RingCase{RingStatus::NoPerch, "no_perch"},
          RingCase{RingStatus::EmptyMessage, "empty_message"}}) {
        EXPECT_EQ(to_string(c.status), c.name);
        // SentAndReplied without a reply is written as null as well, since the writer does not
        // check that status and reply fit together.
        EXPECT_EQ(json_or_error(to_json(RingOutcome{"t", c.status, std::nullopt})),
                  std::string(R"({"target":"t","status":")") + c.name + R"(","reply":null})");
    }
    EXPECT_EQ(json_or_error(to_json(StopOutcome{{"a", "b"}, StopMode::All})),
              R"({"stopped":["a","b"],"mode":"all"})");
    EXPECT_EQ(to_string(StopMode::Single), "single");
    EXPECT_EQ(to_string(StopMode::All), "all");
}

// The two functions report an unknown value differently: to_string returns an empty text, while
// to_json fails and names the enumeration, so no record goes out with an empty status.
TEST(Outcomes, ValueOutsideAnEnumerationIsAnErrorNotAGuess) {
    const auto result = to_json(SendOutcome{"t", static_cast<SendStatus>(42), false});
    // The streamed *result is evaluated only if the assertion fails, which is exactly when a value
    // is there to read.
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_NE(result.error().find("SendStatus"), std::string::npos) << result.error();
    EXPECT_EQ(to_string(static_cast<SendStatus>(42)), "");
    EXPECT_EQ(to_string(static_cast<RingStatus>(42)), "");
    EXPECT_EQ(to_string(static_cast<StopMode>(42)), "");
}

TEST(Outcomes, EmptyListsAreEmptyArrays) {
    // A default ListOutcome has two empty lists. Both keys must still appear, as [] and not as
    // null.
    EXPECT_EQ(json_or_error(to_json(ListOutcome{})), R"({"online":[],"offline":[]})");
    EXPECT_EQ(json_or_error(to_json(StopOutcome{{}, StopMode::All})),
              R"({"stopped":[],"mode":"all"})");
    EXPECT_EQ(json_or_error(to_json(DoctorOutcome{{}, 0, 0, 0})),
              R"({"checks":[],"pass_count":0,"warn_count":0,"fail_count":0})");
}

TEST(Outcomes, LargestIntegersAreWrittenInFull) {
    // Above 2^53 a double no longer holds every integer, so a writer going through one would round
    // this value to 18446744073709551616.
    constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
    // Written through a signed 32-bit type, this value would come out as -1.
    constexpr auto max32 = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(json_or_error(to_json(ListOutcome{{}, {{"p", max64, "", false, true}}})),
              R"({"online":[],"offline":[{"id":"p","pending":18446744073709551615,"state":"",)"
              R"("online":false,"is_live":true}]})");
    EXPECT_EQ(json_or_error(to_json(DoctorOutcome{{}, max32, max32, max32})),
              R"({"checks":[],"pass_count":4294967295,"warn_count":4294967295,)"
              R"("fail_count":4294967295})");
}

// Every string field goes through the same writer; the target of a send is the probe here, and
// a check's detail confirms that strings nested in lists are escaped the same way.
TEST(Outcomes, StringEscaping) {
    struct Case {
        const char* name;
        std::string raw;
        std::string written;
    };
    const Case cases[] = {
        {"quote", "a\"b", R"(a\"b)"},
        {"backslash", "a\\b", R"(a\\b)"},
        {"backspace", "\b", R"(\b)"},
        {"tab", "\t", R"(\t)"},
        {"line feed", "\n", R"(\n)"},
        {"form feed", "\f", R"(\f)"},
        {"carriage return", "\r", R"(\r)"},
        {"nul", std::string(1, '\0'), R"(\u0000)"},
        {"0x01", "\x01", R"(\u0001)"},
        {"vertical tab", "\v", R"(\u000b)"},
        {"escape 0x1b", "\x1b", R"(\u001b)"},
        {"0x1f", "\x1f", R"(\u001f)"},
        {"delete 0x7f", "\x7f", "\x7f"},
        {"C1 control CSI", "\xC2\x9B", R"(\u009b)"},
        {"bidirectional override", "\xE2\x80\xAE", R"(\u202e)"},
        {"bidirectional mark", "\xE2\x80\x8F", R"(\u200f)"},
        {"slash", "a/b", "a/b"},
        {"space", "a b", "a b"},
        {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"line separator", "\xE2\x80\xA8", "\xE2\x80\xA8"},
        {"four-byte", "\xF0\x9F\x90\xA6", "\xF0\x9F\x90\xA6"},
        {"mixed", "\"\\\t\n\x1f/\xC3\xA9", R"(\"\\\t\n\u001f/)" "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_or_error(to_json(WhoamiOutcome{c.raw, false})),
                  R"({"mirl_id":")" + c.written + R"(","is_live":false})")
            << c.name;
        // Repeats each row two levels down, inside an object in an array, and expects the same
        // escapes.
        EXPECT_EQ(json_or_error(to_json(DoctorOutcome{{{"n", "warn", c.raw}}, 0, 1, 0})),
                  R"({"checks":[{"name":"n","status":"warn","detail":")" + c.written +
                      R"("}],"pass_count":0,"warn_count":1,"fail_count":0})")
            << c.name;
    }
}

TEST(Outcomes, InvalidUtf8IsAnErrorInEveryStringField) {
    // Each row breaks one UTF-8 rule. C0 AF and E0 80 AF spell the slash, 0x2F, in more bytes than
    // it needs; ED A0 80 encodes the surrogate U+D800; F4 90 80 80 encodes U+110000, one past the
    // last code point.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"lone continuation", "\x80"},
        {"invalid byte 0xff", "ok\xFF"},
        {"truncated at end", "ok\xE2\x82"},
        {"truncated before ascii", "\xE2\x82x"},
        {"overlong slash", "\xC0\xAF"},
        {"overlong three-byte", "\xE0\x80\xAF"},
        {"surrogate", "\xED\xA0\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80"},
    };
    for (const auto& c : cases) {
        const std::string& bad = c.bytes;
        // Each entry puts the bad bytes into one string field and keeps the others valid, so an
        // error can come only from that field. In the StopOutcome the bad name follows a good one,
        // which shows that checking goes on past the first item.
        const std::expected<std::string, std::string> results[] = {
            to_json(SendOutcome{bad, SendStatus::Sent, false}),
            to_json(RingOutcome{"t", RingStatus::SentAndReplied, bad}),
            to_json(WhoamiOutcome{bad, true}),
            to_json(ListOutcome{{{"a", 0, bad, true, true}}, {}}),
            to_json(ListOutcome{{}, {{bad, 0, "s", false, false}}}),
            to_json(StopOutcome{{"a", bad}, StopMode::All}),
            to_json(DoctorOutcome{{{bad, "pass", "d"}}, 1, 0, 0}),
            to_json(DoctorOutcome{{{"n", bad, "d"}}, 1, 0, 0}),
            to_json(DoctorOutcome{{{"n", "pass", bad}}, 1, 0, 0}),
        };
        for (std::size_t i = 0; i < std::size(results); ++i) {
            // The index in the message counts from 0 in the order above: field 3 is the state of
            // an online agent, field 8 a check's detail.
            ASSERT_FALSE(results[i].has_value()) << c.name << ", field " << i << ": " << *results[i];
            EXPECT_NE(results[i].error().find("UTF-8"), std::string::npos) << results[i].error();
        }
    }
}

}  // namespace
