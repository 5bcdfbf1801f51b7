/*
 * Checks the JSON text of hand-built outcomes, then the outcomes that the doctor, send, list and
 * stop functions return when called in the test's own process. The macros turn an error into a
 * test failure and return from the test body, so the code after them runs only with a value. The
 * doctor and list calls report whatever perches the current home holds, so their tests check
 * properties that hold for any content.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "common/mirlery.hpp"
#include "common/outcomes.hpp"
#include "mirl/doctor.hpp"
#include "mirl/list.hpp"
#include "mirl/send.hpp"
#include "mirl/stop.hpp"

// Fails the running test with "assertion failed: " and the condition as written here.
#define MIRL_ASSERT(cond)                                 \
    do {                                                  \
        if (!(cond)) {                                    \
            FAIL() << "assertion failed: " << #cond;      \
        }                                                 \
    } while (0)

// The operands of ## are pasted unexpanded, so a single macro would produce the literal name
// mirl_expected___LINE__ at every use. The outer macro expands __LINE__ first: with __LINE__ at 40
// the holder is mirl_expected_40, and two uses in one test do not clash.
#define MIRL_CONCAT_INNER(a, b) a##b
#define MIRL_CONCAT(a, b) MIRL_CONCAT_INNER(a, b)

// Declares `decl` from the value of an expected (a call or an existing variable), or fails the
// running test with the error's message:
//     MIRL_REQUIRE_SUCCESS(const std::string json, common::to_json(outcome));
#define MIRL_REQUIRE_SUCCESS(decl, expr) \
    MIRL_REQUIRE_SUCCESS_IMPL(decl, expr, MIRL_CONCAT(mirl_expected_, __LINE__))
// Binding with auto&& keeps a temporary alive and takes an existing variable without a copy; the
// forward then moves out of the temporary but copies from a const variable. There is no do/while
// around it because the declared name must stay in scope, so it cannot be the body of an if
// without braces. The caller's semicolon ends the last statement.
#define MIRL_REQUIRE_SUCCESS_IMPL(decl, expr, holder) \
    auto&& holder = (expr);                           \
    if (!holder) {                                    \
        FAIL() << holder.error();                     \
    }                                                 \
    decl = *std::forward<decltype(holder)>(holder)

namespace {

using namespace common;

TEST(ResultVariants, test_send_outcome_serializes) {
    const SendOutcome outcome{"test", SendStatus::NoPerch, false};
    MIRL_REQUIRE_SUCCESS(const std::string json, to_json(outcome));
    // The JSON is compact, with no space after the colon. Matching one key and value at a time
    // leaves the order of the keys free.
    MIRL_ASSERT(json.contains(R"("target":"test")"));
    MIRL_ASSERT(json.contains(R"("status":"no_perch")"));
    MIRL_ASSERT(json.contains(R"("queued":false)"));
}

TEST(ResultVariants, test_ring_outcome_serializes) {
    const RingOutcome outcome{"target", RingStatus::Queued, std::nullopt};
    MIRL_REQUIRE_SUCCESS(const std::string json, to_json(outcome));
    MIRL_ASSERT(json.contains(R"("status":"queued")"));
    // A missing reply has to appear as null; leaving the key out would fail here.
    MIRL_ASSERT(json.contains(R"("reply":null)"));
}

TEST(ResultVariants, test_whoami_outcome_serializes) {
    const WhoamiOutcome outcome{"test-agent", true};
    MIRL_REQUIRE_SUCCESS(const std::string json, to_json(outcome));
    MIRL_ASSERT(json.contains(R"("mirl_id":"test-agent")"));
    MIRL_ASSERT(json.contains(R"("is_live":true)"));
}

TEST(ResultVariants, test_list_outcome_serializes) {
    const ListOutcome outcome{
        .online = {PerchInfo{"agent1", 3, "listener", true, false}},
        .offline = {},
    };
    MIRL_REQUIRE_SUCCESS(const std::string json, to_json(outcome));
    MIRL_ASSERT(json.contains(R"("id":"agent1")"));
    MIRL_ASSERT(json.contains(R"("pending":3)"));
}

TEST(ResultVariants, test_stop_outcome_serializes) {
    const StopOutcome outcome{{"agent1"}, StopMode::Single};
    MIRL_REQUIRE_SUCCESS(const std::string json, to_json(outcome));
    MIRL_ASSERT(json.contains(R"("stopped":["agent1"])"));
    MIRL_ASSERT(json.contains(R"("mode":"single")"));
}

TEST(ResultVariants, test_doctor_outcome_serializes) {
    const DoctorOutcome outcome{
        .checks = {DoctorCheck{"test-check", "pass", "all good"}},
        .pass_count = 1,
        .warn_count = 0,
        .fail_count = 0,
    };
    MIRL_REQUIRE_SUCCESS(const std::string json, to_json(outcome));
    MIRL_ASSERT(json.contains(R"("name":"test-check")"));
    MIRL_ASSERT(json.contains(R"("pass_count":1)"));
}

TEST(ResultVariants, test_doctor_result_has_checks) {
    // Called with false the doctor reports without removing stale perches, which matters as this
    // runs on the real home.
    const DoctorOutcome outcome = mirl::doctor_result(false);
    if (outcome.checks.empty()) {
        FAIL() << "doctor should have at least 1 check";
    }
    // Summed wider than the counters, so a sum that overflows 32 bits fails instead of wrapping.
    const std::uint64_t total =
        std::uint64_t{outcome.pass_count} + outcome.warn_count + outcome.fail_count;
    MIRL_ASSERT(total <= std::numeric_limits<std::uint32_t>::max());
    // Every check must be counted under one status: one counted nowhere or twice would make the
    // sum differ from the number of checks.
    MIRL_ASSERT(total == outcome.checks.size());
}

TEST(ResultVariants, test_doctor_result_valid_statuses) {
    const DoctorOutcome outcome = mirl::doctor_result(false);
    for (const DoctorCheck& check : outcome.checks) {
        if (check.status != "pass" && check.status != "warn" && check.status != "fail") {
            FAIL() << "unexpected status: " << check.status;
        }
    }
}

TEST(ResultVariants, test_send_result_no_perch) {
    // An unknown target is a regular outcome, not an error, so the macro must get a value here.
    MIRL_REQUIRE_SUCCESS(const SendOutcome outcome,
                         mirl::send_result("nonexistent-test-perch-xyz", "test-from", "hello"));
    MIRL_ASSERT(outcome.status == SendStatus::NoPerch);
    MIRL_ASSERT(!outcome.queued);
}

TEST(ResultVariants, test_send_result_empty_body) {
    // Setting up and removing the perch are best effort; the outcome is looked at only once
    // the perch is gone, so a failed check never leaves it behind in the real home.
    const auto perch = perch_dir("test-empty-body-perch");
    std::error_code ignored;
    // Two layers have to hold before the path can be used: the lookup succeeded, and it gave a
    // path.
    if (perch && *perch) std::filesystem::create_directories(**perch, ignored);
    // Three spaces count as an empty message. The perch must exist at this point, or the status
    // could be NoPerch instead.
    const auto result = mirl::send_result("test-empty-body-perch", "test-from", "   ");
    if (perch && *perch) std::filesystem::remove_all(**perch, ignored);
    MIRL_REQUIRE_SUCCESS(const SendOutcome outcome, result);
    MIRL_ASSERT(outcome.status == SendStatus::EmptyMessage);
}

TEST(ResultVariants, test_list_result_returns_outcome) {
    // Success is the whole check; the variable exists because the macro needs something to
    // declare.
    MIRL_REQUIRE_SUCCESS([[maybe_unused]] const ListOutcome outcome,
                         mirl::list_result(false, false, false));
}

TEST(ResultVariants, test_list_result_online_only) {
    // The first argument asks for online perches alone, so offline must be empty even if the home
    // has offline perches.
    MIRL_REQUIRE_SUCCESS(const ListOutcome outcome, mirl::list_result(true, false, false));
    for (const PerchInfo& perch : outcome.online) {
        MIRL_ASSERT(perch.online);
    }
    MIRL_ASSERT(outcome.offline.empty());
}

TEST(ResultVariants, test_stop_result_no_args) {
    // With neither a target nor the flag to stop all there is nothing to act on, and that is an
    // error instead of an empty outcome.
    const auto result = mirl::stop_result(std::nullopt, false);
    MIRL_ASSERT(!result.has_value());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
