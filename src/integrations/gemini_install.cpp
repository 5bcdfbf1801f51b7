#include "integrations/gemini_install.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/private_files.hpp"
#include "integrations/gemini_wake.hpp"
#include "integrations/install_made.hpp"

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
std::vector<Json> ours_in(const Json& groups) { return matched_hooks(groups, is_ours); }

// Takes our hooks out; a definition, an event or the hooks object that held only ours goes
// with them, one the user left empty stays.
void remove_hooks(Json& settings) { remove_matched_hooks(settings, is_ours); }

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

// The wake's part of an edit, given the settings after mirl's own part and the wake's policy
// file and record as read: the settings, policy and record to write, and whether the policy
// is the user's now. A record file that is not ours is refused for an install.
struct WakeEdit {
    Json settings;
    common::FileBytes policy;
    common::FileBytes record;
    bool policy_edited = false;
};
std::expected<WakeEdit, std::string> merge_wake(Json settings, const common::FileBytes& policy,
                                                const common::FileBytes& record, bool wake,
                                                const fs::path& record_path) {
    const std::optional<Json> earlier = parse_wake_record(record);
    if (wake) {
        if (record && !earlier) return std::unexpected(record_path.string() + " is not a record of mirl's; move it away");
        auto [after, made] = with_gemini_wake(std::move(settings), earlier);
        return WakeEdit{std::move(after), gemini_wake_policy(), wake_record_text(made), false};
    }
    // Taken out: only what install wrote goes; a record that is not ours stays.
    const bool policy_ours = policy == gemini_wake_policy();
    return WakeEdit{earlier ? without_gemini_wake(std::move(settings), *earlier) : std::move(settings),
                    policy_ours ? std::nullopt : policy, earlier ? std::nullopt : record, policy && !policy_ours};
}

// The first line of the policy file mirl writes: a file without it is the user's.
constexpr std::string_view kPolicyMark =
    "# Written by `mirl hook install gemini`, removed by `mirl hook uninstall gemini`.\n";

// What becomes of the policy file: its new content (install fills it in), what its earlier
// install made, and why uninstall leaves it ("" when it does not).
struct PolicyEdit {
    common::FileBytes after;
    std::vector<std::string> made;
    std::string left;
};

// A policy of the user's under mirl's name is never replaced; uninstall removes mirl's as
// long as it holds what some install wrote (an earlier mirl's allowed no `mirl log`).
std::expected<PolicyEdit, std::string> policy_edit(const fs::path& path, const common::FileBytes& before, bool uninstall) {
    if (!before) return PolicyEdit{};
    const bool marked = before->starts_with(kPolicyMark);
    if (!uninstall) {
        if (!marked) return std::unexpected(path.string() + " is not mirl's; move it away first (nothing changed)");
        return PolicyEdit{.after = before, .made = made_names(*before), .left = {}};
    }
    if (!marked) return PolicyEdit{.after = before, .made = {}, .left = "it is not mirl's"};
    std::string current = gemini_policy();
    std::string earlier = current;
    earlier.erase(earlier.find(", \"mirl log\""), std::string_view(", \"mirl log\"").size());
    const std::string body = without_made_line(*before);
    if (body != current && body != earlier) {
        return PolicyEdit{.after = before, .made = made_names(*before), .left = "it changed since install"};
    }
    return PolicyEdit{.after = std::nullopt, .made = made_names(*before), .left = {}};
}

}  // namespace

std::string gemini_hook_command(const std::string& mirl_path, std::string_view event) {
    // The Claude Code command line of the same mirl, with our words in place of its event.
    std::string command = integrations::hook_command(mirl_path, "");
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
    return std::string(kPolicyMark) +
           "# The model's shell tool runs mirl's messaging commands without asking. Each part of a\n"
           "# command line is checked, so a message in single quotes passes whatever it holds, while\n"
           "# anything chained after it is asked about as usual.\n"
           "[[rule]]\n"
           "toolName = \"run_shell_command\"\n"
           "commandPrefix = [\"mirl send\", \"mirl ring\", \"mirl inbox\", \"mirl list\", \"mirl whoami\", \"mirl log\"]\n"
           "decision = \"allow\"\n"
           "priority = 320\n";
}

std::expected<std::string, std::string> install_gemini(const GeminiInstallOptions& options) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::unexpected("HOME is not set: cannot find the Gemini CLI settings");
    const fs::path dir = fs::path(home) / ".gemini";
    const fs::path settings_path = dir / "settings.json";
    const fs::path policy_path = dir / "policies" / kPolicyName;
    const fs::path wake_policy_path = dir / "policies" / kGeminiWakePolicyName;
    const fs::path wake_record_path = dir / kGeminiWakeRecordName;
    const bool wake = options.wake && !options.uninstall;
    bool wake_policy_edited = false;  // the wake's policy file is the user's now

    // Looked at once, before staging a file makes them.
    const std::vector<std::string> missing = missing_folders(dir, {"./", "policies/"});

    // Every file (the wake's two as well) is read and checked before any is written, and
    // replaced only while none changed since it was read.
    std::vector<std::string> made;  // as noted in the policy file that was read
    std::string policy_left;        // why uninstall leaves a policy file there
    const auto merge = [&](const std::vector<common::FileBytes>& before)
        -> std::expected<std::vector<common::FileBytes>, std::string> {
        auto settings = parse_settings(settings_path, before[0], JsonComments::Allowed);
        if (!settings) return std::unexpected(settings.error());
        auto woken = merge_wake(options.uninstall ? without_gemini_settings(settings->value)
                                                  : with_gemini_settings(settings->value, options.mirl_path),
                                before[2], before[3], wake, wake_record_path);
        if (!woken) return std::unexpected(woken.error());
        wake_policy_edited = woken->policy_edited;
        const Json& after = woken->settings;
        auto policy = policy_edit(policy_path, before[1], options.uninstall);
        if (!policy) return std::unexpected(policy.error());
        made = policy->made;
        policy_left = policy->left;
        common::FileBytes settings_after = settings_bytes(before[0], *settings, after);
        if (options.uninstall) {
            // A settings file install made goes when nothing but mirl's entries was ever in it.
            if (after.empty() && holds_name(made, "settings.json")) settings_after = std::nullopt;
        } else {
            std::vector<std::string> now = missing;
            if (!before[0]) now.push_back("settings.json");
            policy->after = gemini_policy() + made_line(merged_names(made, now));
        }
        return std::vector<common::FileBytes>{std::move(settings_after), std::move(policy->after),
                                              std::move(woken->policy), std::move(woken->record)};
    };
    auto edited = common::edit_shared_files({{.path = settings_path, .lock = {}},
                                             {.path = policy_path, .lock = {}},
                                             {.path = wake_policy_path, .lock = {}},
                                             {.path = wake_record_path, .lock = {}}},
                                            merge, {.dry_run = options.dry_run});
    if (!edited) return std::unexpected(edited.error());

    std::string report;
    for (const common::SharedOutcome& file : *edited) {
        const std::string name = file.path.string();
        // The record is ours alone and not worth showing; the wake's policy is named only
        // where the wake is asked for or changes.
        if (file.path == wake_record_path) continue;
        if (file.path == wake_policy_path && !wake && !file.changed() && !wake_policy_edited) continue;
        if (file.path == wake_policy_path && wake_policy_edited) {
            report += "left " + name + ": it changed since install\n";
            continue;
        }
        if (options.dry_run) {
            report += "# " + name + (!file.changed() ? " (unchanged)" : file.after ? "" : " (removed)") + "\n";
            if (file.changed() && file.after) report += *file.after;
            continue;
        }
        if (file.path == policy_path && !policy_left.empty()) {
            report += "left " + name + ": " + policy_left + "\n";
            continue;
        }
        report += (!file.changed() ? "unchanged " : file.after ? "updated " : "removed ") + name + "\n";
    }
    if (wake && !options.dry_run) report += gemini_wake_changes();
    const auto& record = (*edited)[3];
    if (!wake && !options.dry_run && record.changed() && !record.after) {
        report += "the wake is off: experimental.modelSteering and tools.shell.backgroundCompletionBehavior are as "
                  "they were before it\n";
    }
    if (options.uninstall && !options.dry_run) report += remove_made_folders(dir, made);
    return report;
}

}  // namespace integrations
