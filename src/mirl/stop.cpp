#include "mirl/stop.hpp"

// Stop ends first and tidies afterwards, and every step after the mirlery lookup is best
// effort: a stop that gave up half way would leave agents running or perches announcing
// readiness, so each failure is swallowed and the next step still runs.
//
// A process is signalled only when it is proven to be the agent: info.json names it and it is
// not younger than that file (a pid left by an agent that ended may belong to anyone by now).
// An agent run by `mirl run` is ended through its wrapper, which takes the command's whole
// process group down (with a grace time stop does not wait for) and tidies up itself.
//
// The inbox is never emptied: its messages were reported delivered, and the agent reads them
// when it runs again. Only a perch that is short-lived by nature (a `working` one, or one
// without a readable info.json) goes whole.
//
// Nothing here follows a link to delete or overwrite something: a perch that is a link loses
// only the link, and links inside a perch (markers, anything in a removed tree) are removed as
// links, so an agent-side link can never aim stop at files outside the perch.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/files.hpp"
#include "common/info.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "common/text.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using common::Path;
using common::StopMode;
using common::StopOutcome;

// Long enough for a wrapper that was not asked to end (an agent side other than `mirl run`)
// to notice its agent died and start it again, so that the second pass catches the new
// process under its new pid.
constexpr auto pause_between_passes = std::chrono::milliseconds(500);

// `turn` too: a stopped agent is neither busy nor idle; and `restarts`: the next run counts
// its own.
constexpr std::array<const char*, 6> marker_files = {"ready", "poison", ".idle-ready",
                                                     ".has-messages", "turn", "restarts"};

// A `poison` that is a link is not written through, so its target is never truncated; a
// perch that does not exist simply gets no poison.
void write_poison(const Path& perch) { (void)platform::write_empty_file(perch / "poison"); }

bool is_dir_following_links(const Path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);  // follows links: a link to a directory is a perch
}

// A mirlery that cannot be listed has no perches.
std::vector<common::PerchEntry> perches_of(const Path& mirlery) {
    return common::perch_entries(mirlery).value_or(std::vector<common::PerchEntry>{});
}

// The wrapper of the perch's agent when `mirl run` started it: the record says so, and the
// wrapper's own pid file names the same process.
std::optional<platform::Pid> run_wrapper(const Path& perch, const common::InfoJson& info) {
    if (info.mode != "run" || !info.parent_pid) return std::nullopt;
    const Path pid_file = perch.parent_path().parent_path() / "status" /
                          common::wrapper_pid_file_name(perch.filename().string());
    const auto text = platform::read_regular_file(pid_file, /*follow_links=*/false);
    if (!text || common::trim_white_space(*text) != std::to_string(*info.parent_pid)) return std::nullopt;
    return *info.parent_pid;
}

// True when the agent's wrapper was asked to end it: the wrapper then owns the ending, grace
// time included, and must not be overtaken by a SIGKILL of its command.
bool end_agent(const Path& perch) {
    const auto record = common::read_written_info(perch);
    if (!record) return false;
    // Best effort: a signal that cannot be sent leaves the agent to the online rule and the
    // doctor, which is still better than hitting a process that is not the agent.
    if (const auto wrapper = run_wrapper(perch, record->info);
        wrapper && platform::signal_if_started_by(*wrapper, record->written, platform::Ending::Ask)) {
        return true;
    }
    if (const auto* pid = std::get_if<std::uint32_t>(&record->info.pid)) {
        (void)platform::signal_if_started_by(*pid, record->written, platform::Ending::Force);
    }
    return false;
}

// Ends every agent not in `asked` and returns the perches whose wrapper was asked.
std::set<Path> terminate_pass(const Path& mirlery, const std::set<Path>& asked) {
    std::set<Path> now_asked = asked;
    for (const common::PerchEntry& perch : perches_of(mirlery)) {
        if (!asked.contains(perch.path) && end_agent(perch.path)) now_asked.insert(perch.path);
    }
    return now_asked;
}

void clean_perch(const Path& perch) {
    // Best effort, as every removal here: a missing marker is the usual case.
    for (const char* marker : marker_files) (void)platform::remove_file(perch / marker);
}

// Deletes a perch tree. fs::remove_all looks at the path with symlink_status and does not
// descend into links, so a linked perch loses only its link and links inside go as links.
void remove_perch(const Path& perch) {
    // Only a directory is a perch: a file of the mirlery named by an id, such as the
    // registry, must survive a stop of that id.
    if (!is_dir_following_links(perch)) return;
    std::error_code ec;
    if (fs::is_symlink(perch, ec)) {
        // The link's target outlives this stop, so the poison written through the link has
        // to go before the link does.
        (void)platform::remove_file(perch / "poison");
    }
    // A send or list that opened the spool just as the tree was emptied may add a file after
    // the listing, and the directory then refuses to go; another pass takes what came late.
    // Best effort: whatever the last pass leaves stays.
    for (int pass = 0; pass < 5; ++pass) {
        fs::remove_all(perch, ec);
        if (!ec || !fs::exists(fs::symlink_status(perch, ec))) break;
    }
}

void settle_perch(const Path& perch) {
    const auto info = common::read_info(perch);
    if (info && info->state != common::PerchState::Working) {
        clean_perch(perch);
    } else {
        remove_perch(perch);
    }
}

void forget_session(std::string_view id) {
    auto cache = common::session_cache_file();
    if (!cache) return;  // no mirlery, no cache to tidy
    // A link in the cache's place is neither read nor rewritten: its target is not ours.
    auto text = platform::read_regular_file(*cache, /*follow_links=*/false);
    if (!text || !common::is_valid_utf8(*text)) return;
    // Best effort: a line left behind only names a session that no longer runs.
    (void)platform::rewrite_regular_file(*cache, filter_session_cache(*text, id));
}

void clear_session_cache() {
    auto cache = common::session_cache_file();
    if (!cache) return;
    (void)platform::remove_file(*cache);  // best effort: usually there is no cache at all
}

std::expected<StopOutcome, std::string> stop_one(const std::string& id) {
    auto perch = common::perch_dir(id);
    if (!perch) return std::unexpected(perch.error());
    // A refused id names no perch: there is nothing to kill, poison or settle, but the
    // session cache is still tidied as for any missing perch.
    if (*perch) {
        end_agent(**perch);
        write_poison(**perch);
    }
    forget_session(id);
    if (*perch) settle_perch(**perch);
    return StopOutcome{{id}, StopMode::Single};
}

std::expected<StopOutcome, std::string> stop_all() {
    auto mirlery = common::mirlery_dir();
    if (!mirlery) return std::unexpected(mirlery.error());
    // The second pass is for agents restarted by something other than `mirl run`; a wrapper
    // asked in the first is still ending its command, or has ended it.
    const std::set<Path> asked = terminate_pass(*mirlery, {});
    std::this_thread::sleep_for(pause_between_passes);
    (void)terminate_pass(*mirlery, asked);
    clear_session_cache();

    StopOutcome outcome{{}, StopMode::All};
    for (common::PerchEntry& perch : perches_of(*mirlery)) {
        settle_perch(perch.path);
        outcome.stopped.push_back(std::move(perch.shown_id));
    }
    return outcome;
}

}  // namespace

std::expected<common::StopOutcome, std::string> stop_result(std::optional<std::string> id,
                                                            bool all) {
    if (all) return stop_all();
    if (id) return stop_one(*id);
    return std::unexpected(std::string("stop requires an ID or --all"));
}

std::string filter_session_cache(std::string_view text, std::string_view id) {
    std::string pattern = "\t";
    pattern += id;
    std::string kept;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = text.substr(pos);  // a last line without a line feed still counts
            end = text.size();
        } else {
            line = text.substr(pos, end - pos);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        pos = end + 1;
        if (!line.ends_with(pattern)) {
            kept += line;
            kept += '\n';
        }
    }
    return kept;
}

}  // namespace mirl
