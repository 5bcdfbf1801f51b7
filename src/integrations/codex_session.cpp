#include "integrations/codex_session.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"

namespace integrations {
namespace {

namespace fs = std::filesystem;

// Walking up from a hook: the shell that may run it, then the daemon.
constexpr int kAncestorsLooked = 3;

// Codex's subcommands that run without the interactive session. An array, not a set: built at
// compile time, so every mirl process does not build it at start.
constexpr std::string_view kNonInteractive[] = {
    "exec", "e", "review", "login", "logout", "mcp", "mcp-server", "app-server", "completion",
    "sandbox", "debug", "apply", "a", "cloud", "queue", "features", "help", "--help", "-h", "--version", "-V",
};

// The parent and the argument words of a process; words that cannot be read are none.
std::optional<std::pair<platform::Pid, std::vector<std::string>>> process_of(platform::Pid pid) {
    const auto parent = platform::parent_of(pid);
    if (!parent) return std::nullopt;
    return std::pair{*parent, platform::arguments_of(pid).value_or(std::vector<std::string>{})};
}

bool is_session_perch(const fs::path& perch) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(perch, ec));
}

}  // namespace

bool is_codex_thread_id(std::string_view thread) {
    return !thread.empty() && thread.size() <= 64 && std::ranges::all_of(thread, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::string recorded_codex_thread(const fs::path& perch) {
    std::string text = platform::read_regular_file(perch / kCodexThreadFile, /*follow_links=*/false).value_or("");
    if (text.ends_with('\n')) text.pop_back();
    return is_codex_thread_id(text) ? text : std::string();
}

std::optional<std::string> agent_of_codex_thread(std::string_view thread) {
    if (!is_codex_thread_id(thread)) return std::nullopt;
    auto mirlery = common::mirlery_dir();
    if (!mirlery) return std::nullopt;
    const auto entries = common::perch_entries(*mirlery);
    if (!entries) return std::nullopt;
    for (const common::PerchEntry& entry : *entries) {
        if (!common::is_agent_id(entry.raw_name)) continue;
        if (recorded_codex_thread(entry.path) == thread) return entry.raw_name;
    }
    return std::nullopt;
}

std::expected<void, std::string> record_codex_thread(const fs::path& perch, std::string_view thread) {
    if (recorded_codex_thread(perch) == thread) return {};
    auto dir = platform::open_directory(perch);
    if (!dir) return std::unexpected(dir.error());
    const std::string temp = std::string(kCodexThreadFile) + "." + std::to_string(platform::self_pid()) + ".tmp";
    // Lost in a crash, it is recorded again by the next session's wrapper or hook.
    return platform::write_durably(*dir, temp, kCodexThreadFile, std::string(thread) + "\n", platform::Flush::No);
}

bool in_codex_daemon() {
    platform::Pid pid = platform::parent_pid();
    for (int i = 0; i < kAncestorsLooked && pid > 1; ++i) {
        const auto process = process_of(pid);
        if (!process) return false;
        // `codex app-server`: a word after the program's.
        const std::vector<std::string>& words = process->second;
        if (words.size() > 1 && std::find(words.begin() + 1, words.end(), "app-server") != words.end()) return true;
        pid = process->first;
    }
    return false;
}

bool is_interactive_codex(const std::vector<std::string>& command) {
    if (command.empty() || fs::path(command[0]).filename() != "codex") return false;
    return command.size() == 1 || std::ranges::find(kNonInteractive, command[1]) == std::end(kNonInteractive);
}

bool in_interactive_codex() {
    platform::Pid pid = platform::parent_pid();
    for (int i = 0; i < kAncestorsLooked && pid > 1; ++i) {
        const auto process = process_of(pid);
        if (!process) return false;
        const std::vector<std::string>& words = process->second;
        if (std::ranges::find(words, "app-server") != words.end()) return true;
        // The first codex up the line decides: an exec's hooks are its own, nobody watches.
        if (!words.empty() && fs::path(words[0]).filename() == "codex") return is_interactive_codex(words);
        pid = process->first;
    }
    return false;
}

std::optional<std::pair<std::string, fs::path>> codex_agent(std::string_view thread) {
    auto mirlery = common::mirlery_dir();
    if (!mirlery) return std::nullopt;
    if (auto recorded = agent_of_codex_thread(thread)) {
        auto perch = common::perch_in(*mirlery, *recorded);
        if (perch && is_session_perch(*perch)) return std::pair{*recorded, *perch};
        return std::nullopt;
    }
    if (in_codex_daemon()) return std::nullopt;
    const char* id = std::getenv("MIRL");
    if (id == nullptr || !common::is_agent_id(id)) return std::nullopt;
    auto perch = common::perch_in(*mirlery, id);
    if (!perch || !is_session_perch(*perch)) return std::nullopt;
    // Best effort: without the record the next hook finds the agent the same way.
    if (is_codex_thread_id(thread)) (void)record_codex_thread(*perch, thread);
    return std::pair{std::string(id), *perch};
}

void mark_codex_busy(const fs::path& perch, bool busy) {
    auto dir = platform::open_directory(perch);
    if (!dir) return;
    // Best effort: the wrapper's wake waits for an idle session, and a mark that is wrong
    // costs at most one turn too many or a wake that comes with the next turn instead.
    if (busy) {
        (void)platform::write_empty_private_file(*dir, kCodexBusyFile);
    } else {
        (void)platform::remove_regular_file(*dir, kCodexBusyFile);
    }
}

}  // namespace integrations
