#include "integrations/codex_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"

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

// The parent pid and the argument words of a process, from /proc.
std::optional<std::pair<pid_t, std::string>> process_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(status, line)) return std::nullopt;
    // The command name is between the first '(' and the last ')'; the parent pid follows it.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) return std::nullopt;
    pid_t parent = 0;
    try {
        parent = static_cast<pid_t>(std::stol(line.substr(close + 4)));
    } catch (...) {
        return std::nullopt;
    }
    const std::string args = platform::read_regular_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    return std::pair{parent, args};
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
    const std::string temp = std::string(kCodexThreadFile) + "." + std::to_string(::getpid()) + ".tmp";
    // Lost in a crash, it is recorded again by the next session's wrapper or hook.
    return platform::write_durably(dir->get(), temp, kCodexThreadFile, std::string(thread) + "\n", platform::Flush::No);
}

bool in_codex_daemon() {
    pid_t pid = ::getppid();
    for (int i = 0; i < kAncestorsLooked && pid > 1; ++i) {
        const auto process = process_of(pid);
        if (!process) return false;
        const std::string& args = process->second;
        // argv words are NUL-separated: "…codex\0app-server\0…".
        if (args.find(std::string_view("\0app-server\0", 12)) != std::string::npos) return true;
        pid = process->first;
    }
    return false;
}

bool is_interactive_codex(const std::vector<std::string>& command) {
    if (command.empty() || fs::path(command[0]).filename() != "codex") return false;
    return command.size() == 1 || std::ranges::find(kNonInteractive, command[1]) == std::end(kNonInteractive);
}

bool in_interactive_codex() {
    pid_t pid = ::getppid();
    for (int i = 0; i < kAncestorsLooked && pid > 1; ++i) {
        const auto process = process_of(pid);
        if (!process) return false;
        std::vector<std::string> words;
        for (std::size_t at = 0; at < process->second.size();) {
            const std::size_t end = std::min(process->second.find('\0', at), process->second.size());
            words.push_back(process->second.substr(at, end - at));
            at = end + 1;
        }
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
        (void)platform::write_empty_private_file(dir->get(), kCodexBusyFile);
    } else {
        (void)platform::remove_regular_file(dir->get(), kCodexBusyFile);
    }
}

}  // namespace integrations
