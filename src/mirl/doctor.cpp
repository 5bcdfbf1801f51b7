#include "mirl/doctor.hpp"

// Every check reports what it finds instead of failing: the doctor exists to look at a home
// that may be broken, so even a home that cannot be resolved becomes a `fail` finding of each
// check that needed it, and the series always runs to its end.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include "inbox/inbox_store.hpp"
#include "platform/files.hpp"
#include "common/info.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "common/loopback.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "inbox/reply_perch.hpp"

namespace fs = std::filesystem;

namespace mirl {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{200};
constexpr std::int64_t kMaxSpoolMessages = 100;
constexpr std::int64_t kMaxSpoolBodyLength = 512000;

std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// Reachable in kProbeTimeout. An address that does not parse, or lies off the loopback, is
// probed at 127.0.0.1 port 0, which refuses every connection, so it counts as unreachable like
// any dead address and nothing is ever connected to off this machine.
bool reachable(std::string_view address_text) {
    auto address = common::parse_socket_address(address_text);
    if (!address || !common::is_loopback(*address)) {
        address = common::parse_socket_address(common::loopback_address(0));
    }
    return address && platform::connect_with_timeout(*address, kProbeTimeout).has_value();
}

}  // namespace

std::string_view to_string(CheckStatus status) {
    switch (status) {
        case CheckStatus::Pass: return "pass";
        case CheckStatus::Warn: return "warn";
        case CheckStatus::Fail: return "fail";
    }
    return "fail";
}

bool has_status(const common::DoctorCheck& check, CheckStatus status) {
    return check.status == to_string(status);
}

std::optional<std::uint32_t> parse_wrapper_pid(std::string_view text) {
    text = common::trim_white_space(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    const auto pid = common::parse_decimal(text, std::numeric_limits<std::uint32_t>::max());
    if (!pid) return std::nullopt;
    return static_cast<std::uint32_t>(*pid);
}

std::string kb_figure(std::int64_t total) {
    // Rounded by hand rather than with nearbyint(), which obeys whatever rounding mode the
    // calling thread has set.
    const double kb = static_cast<double>(total) / 1024.0;
    double whole = std::floor(kb);
    const double fraction = kb - whole;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
    return std::to_string(static_cast<std::int64_t>(whole));  // |total| / 1024 fits easily
}

CheckResult check_layout() {
    auto home = common::vesk_home();
    if (!home) return {"vesk layout", home.error(), CheckStatus::Fail};
    std::vector<std::string_view> missing;
    for (std::string_view name : common::layout_subdirs) {
        if (!platform::entry_exists(*home / name)) missing.push_back(name);
    }
    if (missing.empty()) {
        return {"vesk layout", "all subdirectories present at " + common::lossy_utf8(home->string()),
                CheckStatus::Pass};
    }
    return {"vesk layout", "missing: " + join(missing, ", "), CheckStatus::Fail};
}

CheckResult check_env_vars() {
    auto is_set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && common::is_valid_utf8(value);
    };
    std::vector<std::string_view> missing;
    if (!is_set("MIRL")) missing.push_back("$MIRL");
    if (!is_set("LIVE")) missing.push_back("$LIVE");
    if (missing.empty()) return {"env vars", "$MIRL and $LIVE both set", CheckStatus::Pass};
    return {"env vars",
            "missing: " + join(missing, ", ") +
                " (restart Claude Code to re-run the SessionStart hook)",
            CheckStatus::Warn};
}

std::vector<CheckResult> check_pid_files(bool fix) {
    auto status = common::status_dir();
    if (!status) return {{"pid files", status.error(), CheckStatus::Fail}};
    const auto names = platform::list_names(*status, common::is_wrapper_pid_file_name);
    if (!names) return {};

    std::vector<CheckResult> results;
    std::uint32_t alive_count = 0;
    std::uint32_t dead_count = 0;
    for (const std::string& raw_name : *names) {
        const fs::path path = *status / raw_name;
        const std::string name = common::lossy_utf8(raw_name);
        // Never blocks: a FIFO carrying a pid-file name is not a pid file.
        auto content = platform::read_regular_file(path);
        if (!content || !common::is_valid_utf8(*content)) continue;
        auto pid = parse_wrapper_pid(*content);
        if (!pid) continue;
        if (platform::pid_alive(*pid)) {
            ++alive_count;
            continue;
        }
        ++dead_count;
        std::string detail = "dead pid " + std::to_string(*pid);
        if (fix) {
            // A file that will not go is reported again by the next run.
            (void)platform::remove_file(path);
            detail += " -- removed";
        }
        results.push_back({"pid:" + name, std::move(detail), CheckStatus::Warn});
    }
    if (dead_count == 0) {
        results.push_back({"pid files", std::to_string(alive_count) + " wrapper pid files, all alive",
                           CheckStatus::Pass});
    }
    return results;
}

std::vector<CheckResult> check_stale_perches(bool fix) {
    auto mirlery = common::mirlery_dir();
    if (!mirlery) return {{"stale perches", mirlery.error(), CheckStatus::Fail}};
    std::vector<CheckResult> results;
    std::uint32_t active = 0;
    std::uint32_t stale = 0;
    // A killed ring's perch names no live process and is of no use to anyone: fixed, its
    // messages go to the asker and it goes whole.
    if (fix) {
        for (const inbox::SweptPerch& swept : inbox::remove_stale_reply_perches(*mirlery)) {
            ++stale;
            results.push_back({"perch:" + swept.id,
                               swept.removed ? "stale reply perch -- removed"
                                             : "stale reply perch -- kept: its messages could not reach the asker",
                               CheckStatus::Warn});
        }
    }
    auto perches = common::perch_entries(*mirlery);
    if (!perches) return {{"stale perches", "could not read mirlery directory", CheckStatus::Warn}};

    for (const common::PerchEntry& perch : *perches) {
        // A name no command accepts as an id (such as "C:") is no perch here either.
        if (!common::is_perch_id(perch.raw_name)) continue;
        if (!common::has_ready_marker(perch.path)) {
            // A ring killed in its first instant leaves a perch without a marker.
            if (!fix && inbox::is_stale_reply_perch(perch.path)) {
                ++stale;
                results.push_back({"perch:" + perch.shown_id, "stale reply perch", CheckStatus::Warn});
            }
            continue;
        }
        if (!common::perch_path_stale(perch.path)) {
            ++active;
            continue;
        }
        ++stale;
        std::string detail = "stale (pid + parent_pid dead)";
        if (fix) {
            // Only a file is a marker to remove: a directory in its place stays. A marker that
            // will not go is reported again by the next run.
            (void)platform::remove_file(perch.path / "ready");
            detail = "stale -- removed ready file";
        }
        results.push_back({"perch:" + perch.shown_id, std::move(detail), CheckStatus::Warn});
    }
    if (stale == 0) {
        results.push_back(
            {"stale perches", std::to_string(active) + " active, 0 stale", CheckStatus::Pass});
    }
    return results;
}

CheckResult check_registry(bool fix) {
    auto mirlery = common::mirlery_dir();
    if (!mirlery) return {"registry", mirlery.error(), CheckStatus::Fail};
    const fs::path file = common::registry::file(*mirlery);
    // Tested first because opening would create the file, and a missing registry is a normal
    // state that the doctor only reports.
    if (!platform::entry_exists(file)) {
        return {"registry", "no registry database (normal if never used TCP)", CheckStatus::Pass};
    }
    auto rows = common::registry::read_all(*mirlery);
    if (!rows) return {"registry", "cannot open registry: " + rows.error(), CheckStatus::Fail};
    if (!*rows) return {"registry", "empty registry (no agents table)", CheckStatus::Pass};
    if ((*rows)->empty()) return {"registry", "no entries", CheckStatus::Pass};

    std::uint32_t healthy = 0;
    std::uint32_t stale = 0;
    for (const common::RegisteredAgent& row : **rows) {
        const bool process_alive = platform::pid_alive(row.pid);
        const bool answers = reachable(row.address);
        if (process_alive && answers) {
            ++healthy;
        } else {
            ++stale;
        }
    }
    if (stale == 0) {
        return {"registry", std::to_string(healthy) + " entries, all healthy", CheckStatus::Pass};
    }
    std::string detail = std::to_string(healthy) + " alive, " + std::to_string(stale) + " stale";
    if (fix) {
        // Best effort: rows that survive a failed prune are found again by the next run.
        static_cast<void>(common::registry::prune_dead(*mirlery));
        detail += " -- cleaned";
    }
    return {"registry", std::move(detail), CheckStatus::Warn};
}

std::vector<CheckResult> check_spool_capacity() {
    auto mirlery = common::mirlery_dir();
    if (!mirlery) return {{"spool capacity", mirlery.error(), CheckStatus::Fail}};
    auto perches = common::perch_entries(*mirlery);
    if (!perches) return {};

    std::vector<CheckResult> results;
    bool over_limits = false;
    for (const common::PerchEntry& perch : *perches) {
        // The spool is opened under the name as it is on disk: the readable form of a name
        // that is not valid UTF-8 names another directory, which opening would create.
        auto totals = common::spool::totals(perch.raw_name, *mirlery);
        if (!totals) continue;
        if (totals->rows <= kMaxSpoolMessages && totals->body_chars <= kMaxSpoolBodyLength)
            continue;
        over_limits = true;
        results.push_back({"spool:" + perch.shown_id,
                           std::to_string(totals->rows) + " messages, " +
                               kb_figure(totals->body_chars) + "KB -- consider draining",
                           CheckStatus::Warn});
    }
    if (!over_limits) {
        results.push_back({"spool capacity", "all spools within limits", CheckStatus::Pass});
    }
    return results;
}

namespace {

// The mirlery's entries whose names a command accepts as ids; none when it cannot be read (the
// layout check reports that).
std::vector<common::PerchEntry> id_perches() {
    auto mirlery = common::mirlery_dir();
    if (!mirlery) return {};
    auto perches = common::perch_entries(*mirlery);
    if (!perches) return {};
    std::erase_if(*perches, [](const common::PerchEntry& perch) { return !common::is_perch_id(perch.raw_name); });
    return std::move(*perches);
}

// With --fix, every spool is flushed to disk by name, as a wrapper does when it starts: one
// copied into place with its log is otherwise never made durable. Reported only where a flush
// fails.
std::vector<CheckResult> flush_spools() {
    std::vector<CheckResult> results;
    for (const common::PerchEntry& perch : id_perches()) {
        // A perch that is a link is passed over: nothing is opened through one.
        auto dir = platform::open_directory(perch.path);
        if (!dir || !platform::entry_exists(perch.path / "spool.db")) continue;
        if (auto flushed = common::spool::flush_by_name(*dir); !flushed) {
            results.push_back({"spool:" + perch.shown_id, flushed.error(), CheckStatus::Warn});
        }
    }
    return results;
}

}  // namespace

// Temporary files in inboxes whose writers are gone (killed mid-write). Reported only where
// there are some, so a clean home shows no extra line.
std::vector<CheckResult> check_inbox_leftovers(bool fix) {
    std::vector<CheckResult> results;
    for (const common::PerchEntry& perch : id_perches()) {
        auto count = fix ? inbox::remove_abandoned_temporaries(perch.path) : inbox::count_abandoned_temporaries(perch.path);
        if (!count || *count == 0) continue;
        std::string detail = std::to_string(*count) + " temporary files left by writers that are gone";
        if (fix) detail += " -- removed";
        results.push_back({"inbox:" + perch.shown_id, std::move(detail), CheckStatus::Warn});
    }
    return results;
}

common::DoctorOutcome doctor_result(bool fix) {
    std::vector<CheckResult> found;
    auto append = [&found](std::vector<CheckResult> more) {
        std::ranges::move(more, std::back_inserter(found));
    };
    found.push_back(check_layout());
    found.push_back(check_env_vars());
    append(check_stale_perches(fix));
    found.push_back(check_registry(fix));
    append(check_pid_files(fix));
    append(check_spool_capacity());
    append(check_inbox_leftovers(fix));
    if (fix) append(flush_spools());

    common::DoctorOutcome outcome{.checks = {}, .pass_count = 0, .warn_count = 0, .fail_count = 0};
    outcome.checks.reserve(found.size());
    for (CheckResult& result : found) {
        switch (result.status) {
            case CheckStatus::Pass: ++outcome.pass_count; break;
            case CheckStatus::Warn: ++outcome.warn_count; break;
            case CheckStatus::Fail: ++outcome.fail_count; break;
        }
        outcome.checks.push_back({std::move(result.name), std::string(to_string(result.status)),
                                  std::move(result.detail)});
    }
    return outcome;
}

}  // namespace mirl
