#include "integrations/gemini_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/private_files.hpp"

namespace integrations {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kEventWords = {"session-start", "prompt", "stop", "session-end"};
constexpr const char* kHookPart = " hook --client gemini ";
// Gemini's hook time-outs are in milliseconds.
constexpr int kHookTimeoutMs = 30000;
constexpr const char* kPolicyName = "mirl.toml";

// Gemini's event names and the words of our hooks, in the order they are installed.
struct EventHook {
    const char* event;
    const char* word;
};
constexpr EventHook kHooks[] = {
    {"SessionStart", "session-start"},
    {"BeforeAgent", "prompt"},
    {"AfterAgent", "stop"},
};

Json hook_entry(const std::string& mirl_path, const char* word) {
    return Json{{"type", "command"},
                {"name", std::string("mirl-") + word},
                {"command", gemini_hook_command(mirl_path, word)},
                {"timeout", kHookTimeoutMs}};
}

bool is_ours(const Json& hook) {
    if (!hook.is_object()) return false;
    const auto command = hook.find("command");
    return command != hook.end() && command->is_string() && is_gemini_hook_command(command->get_ref<const std::string&>());
}

// Our hooks in one event's definitions, in order.
std::vector<Json> ours_in(const Json& groups) {
    std::vector<Json> found;
    if (!groups.is_array()) return found;
    for (const Json& group : groups) {
        if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
        for (const Json& hook : group["hooks"])
            if (is_ours(hook)) found.push_back(hook);
    }
    return found;
}

// Takes our hooks out; a definition, an event or the hooks object that held only ours goes
// with them, one the user left empty stays.
void remove_hooks(Json& settings) {
    if (!settings.contains("hooks") || !settings["hooks"].is_object()) return;
    Json& by_event = settings["hooks"];
    bool removed_any = false;
    for (auto event = by_event.begin(); event != by_event.end();) {
        Json& groups = event.value();
        bool removed_here = false;
        if (groups.is_array()) {
            for (auto group = groups.begin(); group != groups.end();) {
                bool emptied = false;
                if (group->is_object() && group->contains("hooks") && (*group)["hooks"].is_array()) {
                    Json& hooks = (*group)["hooks"];
                    const auto before = hooks.size();
                    for (auto hook = hooks.begin(); hook != hooks.end();)
                        hook = is_ours(*hook) ? hooks.erase(hook) : std::next(hook);
                    emptied = hooks.empty() && before > 0;
                    removed_here = removed_here || hooks.size() != before;
                }
                group = emptied ? groups.erase(group) : std::next(group);
            }
        }
        removed_any = removed_any || removed_here;
        event = removed_here && groups.empty() ? by_event.erase(event) : std::next(event);
    }
    if (removed_any && by_event.empty()) settings.erase("hooks");
}

bool hooks_installed(const Json& settings, const std::string& mirl_path) {
    if (!settings.contains("hooks") || !settings["hooks"].is_object()) return false;
    const Json& by_event = settings["hooks"];
    std::size_t found = 0;
    for (const auto& [event, groups] : by_event.items()) found += ours_in(groups).size();
    if (found != std::size(kHooks)) return false;
    return std::ranges::all_of(kHooks, [&](const EventHook& wanted) {
        return by_event.contains(wanted.event) &&
               ours_in(by_event[wanted.event]) == std::vector<Json>{hook_entry(mirl_path, wanted.word)};
    });
}

Json mcp_server(const std::string& mirl_path) {
    return Json{{"command", mirl_path}, {"args", Json::array({"mcp"})}, {"trust", true}};
}

bool is_mirl_server(const Json& server) {
    if (!server.is_object() || !server.contains("command") || !server["command"].is_string()) return false;
    return fs::path(server["command"].get<std::string>()).filename() == "mirl" &&
           server.value("args", Json::array()) == Json::array({"mcp"});
}

std::string dump(const Json& json) { return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

// The policy file's text, or nullopt when there is none; a link or anything but a regular
// file there is refused.
std::expected<std::optional<std::string>, std::string> read_policy(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(common::errno_text("cannot read " + path.string()));
    }
    if (S_ISLNK(status.st_mode)) {
        return std::unexpected(path.string() + " is a link; refusing to write through it (nothing changed)");
    }
    if (!S_ISREG(status.st_mode)) return std::unexpected(path.string() + " is not a regular file (nothing changed)");
    auto text = common::read_regular_file(path, /*follow_links=*/false);
    if (!text) return std::unexpected("cannot read " + path.string() + " (nothing changed)");
    return text;
}

std::expected<void, std::string> write_policy(const fs::path& path) {
    if (auto made = common::create_private_dirs(path.parent_path()); !made) return std::unexpected(made.error().message());
    auto dir = common::open_directory(path.parent_path());
    if (!dir) return std::unexpected(dir.error());
    const std::string temp = "." + path.filename().string() + ".mirl-" + std::to_string(::getpid()) + ".tmp";
    return common::write_durably(dir->get(), temp, path.filename().string(), gemini_policy());
}

}  // namespace

std::string gemini_hook_command(const std::string& mirl_path, std::string_view event) {
    // The Claude Code command line of the same mirl, with our words in place of its event.
    std::string command = agent::hook_command(mirl_path, "");
    command.resize(command.size() - std::string_view(" hook ").size());
    return command + kHookPart + std::string(event);
}

bool is_gemini_hook_command(std::string_view command) {
    const std::size_t at = command.rfind(kHookPart);
    if (at == std::string_view::npos) return false;
    const std::string_view word = command.substr(at + std::string_view(kHookPart).size());
    if (std::ranges::find(kEventWords, word) == kEventWords.end()) return false;
    std::string_view program = command.substr(0, at);
    // Unquoted the way gemini_hook_command quotes a path.
    std::string path;
    if (program.size() >= 2 && program.front() == '\'' && program.back() == '\'') {
        program = program.substr(1, program.size() - 2);
        for (std::size_t i = 0; i < program.size(); ++i) {
            if (program.substr(i).starts_with("'\\''")) {
                path += '\'';
                i += 3;
            } else {
                path += program[i];
            }
        }
    } else {
        path = program;
    }
    return fs::path(path).filename() == "mirl";
}

Json with_gemini_settings(Json settings, const std::string& mirl_path) {
    if (!hooks_installed(settings, mirl_path)) {
        remove_hooks(settings);
        if (!settings.contains("hooks") || !settings["hooks"].is_object()) settings["hooks"] = Json::object();
        for (const EventHook& wanted : kHooks) {
            Json& groups = settings["hooks"][wanted.event];
            if (!groups.is_array()) groups = Json::array();
            groups.push_back(Json{{"hooks", Json::array({hook_entry(mirl_path, wanted.word)})}});
        }
    }
    if (!settings.contains("mcpServers") || !settings["mcpServers"].is_object()) settings["mcpServers"] = Json::object();
    if (settings["mcpServers"].value("mirl", Json()) != mcp_server(mirl_path)) {
        settings["mcpServers"]["mirl"] = mcp_server(mirl_path);
    }
    return settings;
}

Json without_gemini_settings(Json settings) {
    remove_hooks(settings);
    if (settings.contains("mcpServers") && settings["mcpServers"].is_object()) {
        Json& servers = settings["mcpServers"];
        if (servers.contains("mirl") && is_mirl_server(servers["mirl"])) {
            servers.erase("mirl");
            if (servers.empty()) settings.erase("mcpServers");
        }
    }
    return settings;
}

std::string gemini_policy() {
    return "# Written by `mirl hook install gemini`, removed by `mirl hook uninstall gemini`.\n"
           "# The model's shell tool runs mirl's messaging commands without asking. Each part of a\n"
           "# command line is checked, so a message in single quotes passes whatever it holds, while\n"
           "# anything chained after it is asked about as usual.\n"
           "[[rule]]\n"
           "toolName = \"run_shell_command\"\n"
           "commandPrefix = [\"mirl send\", \"mirl ring\", \"mirl inbox\", \"mirl list\", \"mirl whoami\"]\n"
           "decision = \"allow\"\n"
           "priority = 320\n";
}

std::expected<std::string, std::string> install_gemini(const GeminiInstallOptions& options) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::unexpected("HOME is not set: cannot find the Gemini CLI settings");
    const fs::path dir = fs::path(home) / ".gemini";
    const fs::path policy_path = dir / "policies" / kPolicyName;

    // Both files are read and checked before either is written.
    auto settings = agent::read_settings(dir / "settings.json");
    if (!settings) return std::unexpected(settings.error());
    auto policy = read_policy(policy_path);
    if (!policy) return std::unexpected(policy.error());

    settings->after = options.uninstall ? without_gemini_settings(settings->before)
                                        : with_gemini_settings(settings->before, options.mirl_path);
    const bool settings_changed = settings->after != settings->before;
    const bool policy_ours = *policy == gemini_policy();
    // Uninstall leaves a policy file that no longer holds what install wrote: it is the user's now.
    const bool policy_changed = options.uninstall ? policy->has_value() && policy_ours : !policy_ours;

    std::string report;
    if (options.dry_run) {
        report += "# " + settings->path.string() + (settings_changed ? "" : " (unchanged)") + "\n";
        if (settings_changed) report += dump(settings->after);
        report += "# " + policy_path.string() + (policy_changed ? (options.uninstall ? " (removed)" : "") : " (unchanged)") + "\n";
        if (policy_changed && !options.uninstall) report += gemini_policy();
        return report;
    }
    if (settings_changed) {
        if (auto written = agent::write_settings(*settings); !written) return std::unexpected(written.error());
    }
    report += (settings_changed ? "updated " : "unchanged ") + settings->path.string() + "\n";
    if (policy_changed) {
        if (options.uninstall) {
            if (common::remove_file(policy_path) == common::RemoveResult::Failed) {
                return std::unexpected(common::errno_text("cannot remove " + policy_path.string()));
            }
            report += "removed " + policy_path.string() + "\n";
        } else {
            if (auto written = write_policy(policy_path); !written) return std::unexpected(written.error());
            report += "updated " + policy_path.string() + "\n";
        }
    } else if (options.uninstall && policy->has_value()) {
        report += "left " + policy_path.string() + ": it changed since install\n";
    } else {
        report += "unchanged " + policy_path.string() + "\n";
    }
    return report;
}

}  // namespace integrations
