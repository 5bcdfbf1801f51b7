#pragma once
// The doctor: six health checks in a fixed order, with repairs only when asked for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcomes.hpp"

namespace mirl {

enum class CheckStatus { Pass, Warn, Fail };

// "pass", "warn" or "fail", as DoctorCheck::status holds it; a value outside the enumeration
// reads as "fail".
std::string_view to_string(CheckStatus status);

struct CheckResult {
    std::string name;
    std::string detail;
    CheckStatus status;
};

CheckResult check_layout();
CheckResult check_env_vars();
std::vector<CheckResult> check_pid_files(bool fix);
std::vector<CheckResult> check_stale_perches(bool fix);
CheckResult check_registry(bool fix);
std::vector<CheckResult> check_spool_capacity();

// The pid in a wrapper pid file: trimmed, digits with one optional '+', 0..4294967295.
std::optional<std::uint32_t> parse_wrapper_pid(std::string_view text);
// A body-length total in KB, rounded half to even, without a decimal point.
std::string kb_figure(std::int64_t total);

// Never fails; always at least four checks.
common::DoctorOutcome doctor_result(bool fix);

}  // namespace mirl
