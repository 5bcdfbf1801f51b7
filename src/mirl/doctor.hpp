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
// True when the check's status word is the one to_string gives `status`.
bool has_status(const common::DoctorCheck& check, CheckStatus status);

// One finding of a check, before the runner counts it and turns it into a DoctorCheck.
struct CheckResult {
    std::string name;
    std::string detail;
    CheckStatus status;
};

// "vesk layout": fails when the home or one of its five subdirectories is missing.
CheckResult check_layout();
// "env vars": warns when $MIRL or $LIVE is unset or not valid UTF-8.
CheckResult check_env_vars();
// One warning per wrapper pid file of the status directory whose pid is dead (removed with
// fix), else one "pid files" pass; nothing when the status directory cannot be listed.
std::vector<CheckResult> check_pid_files(bool fix);
// One warning per perch whose `ready` outlived its processes (the marker removed with fix),
// else one "stale perches" pass; never empty.
std::vector<CheckResult> check_stale_perches(bool fix);
// "registry": warns when a row's process is dead or its address does not answer within
// 200 ms (dead rows pruned with fix); fails when the file cannot be opened.
CheckResult check_registry(bool fix);
// One warning per spool over 100 messages or 512000 body characters, else one "spool
// capacity" pass; nothing when the mirlery cannot be listed.
std::vector<CheckResult> check_spool_capacity();
// One warning per inbox holding temporary files whose writers are gone (removed with fix);
// nothing for inboxes without any.
std::vector<CheckResult> check_inbox_leftovers(bool fix);

// The pid in a wrapper pid file: trimmed, digits with one optional '+', 0..4294967295.
std::optional<std::uint32_t> parse_wrapper_pid(std::string_view text);
// A body-length total in KB, rounded half to even, without a decimal point.
std::string kb_figure(std::int64_t total);

// Never fails; always at least four checks.
common::DoctorOutcome doctor_result(bool fix);

}  // namespace mirl
