/*
 * Works out what Claude Code's settings and MCP configuration look like with and without mirl's
 * entries, on JSON values and text, and writes no file itself. Settings go through parse_settings,
 * then with_mirl_settings or without_mirl_settings, then settings_bytes, which turns the new value
 * back into file text. record_install compares the settings before and after an install to note
 * which rules and server entry are mirl's own; record_text and parse_record carry that note to
 * later runs, so that removal spares what the user had already. Hooks are told apart by their
 * command instead.
 */
#include "integrations/claude_settings.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <system_error>
#include <utility>

#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/files.hpp"
#include "common/json.hpp"
#include "common/json_splice.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "common/shared_file.hpp"
#include "integrations/hook.hpp"
#include "integrations/shell_word.hpp"

namespace integrations {
namespace {

namespace fs = std::filesystem;



// The hooks of one Claude Code event that mirl installs, in order.
struct EventHooks {
    const char* event;
    std::vector<Json> hooks;
};

Json command_hook(const std::string& mirl_path, std::string_view event, int timeout) {
    return Json{{"type", "command"}, {"command", hook_command(mirl_path, event)}, {"timeout", timeout}};
}

// The waiter runs in the background and wakes the session when it exits 2.
Json waiter_hook(const std::string& mirl_path) {
    Json hook = command_hook(mirl_path, "wait", kWaiterTimeoutSeconds);
    hook["asyncRewake"] = true;
    return hook;
}

// The one list of what an install holds: with_mirl_settings compares against it and writes from
// it, so settings made before a change here no longer match and get their hooks anew. The order
// within an event is part of that comparison.
std::vector<EventHooks> mirl_hooks(const std::string& mirl_path) {
    return {
        {"SessionStart", {command_hook(mirl_path, "session-start", 30), waiter_hook(mirl_path)}},
        {"UserPromptSubmit", {command_hook(mirl_path, "prompt", 30)}},
        {"Stop", {command_hook(mirl_path, "stop", 30), waiter_hook(mirl_path)}},
        {"SessionEnd", {command_hook(mirl_path, "session-end", 5)}},
    };
}

// Goes by the command alone, so a hook with another timeout, or of a mirl at another path, still
// counts as ours and can be replaced or removed.
bool is_mirl_hook(const Json& hook) {
    if (!hook.is_object()) return false;
    const auto command = hook.find("command");
    return command != hook.end() && command->is_string() &&
           is_mirl_hook_command(command->get_ref<const std::string&>());
}

std::vector<Json> mirl_hooks_of(const Json& groups) { return matched_hooks(groups, is_mirl_hook); }

void remove_mirl_hooks(Json& settings) { remove_matched_hooks(settings, is_mirl_hook); }

// Adds `items` missing from the string list settings[outer][inner]; with `add` false takes
// them out instead, the list and the object going when they end up empty.
void merge_strings(Json& settings, const char* outer, const char* inner,
                   const std::vector<std::string>& items, bool add) {
    if (add) {
        if (!settings.contains(outer) || !settings[outer].is_object()) settings[outer] = Json::object();
        Json& object = settings[outer];
        if (!object.contains(inner) || !object[inner].is_array()) object[inner] = Json::array();
        Json& list = object[inner];
        for (const std::string& item : items)
            if (std::find(list.begin(), list.end(), Json(item)) == list.end()) list.push_back(item);
        return;
    }
    if (!settings.contains(outer) || !settings[outer].is_object()) return;
    Json& object = settings[outer];
    if (!object.contains(inner) || !object[inner].is_array()) return;
    Json& list = object[inner];
    const auto before = list.size();
    // erase returns the element after the erased one, so the loop steps on by itself only past an
    // entry it keeps. Entries that are not strings are kept.
    for (auto item = list.begin(); item != list.end();)
        item = item->is_string() && std::ranges::find(items, item->get_ref<const std::string&>()) != items.end()
                   ? list.erase(item)
                   : std::next(item);
    // Nothing taken out means nothing to tidy: a list that was empty before stays.
    if (list.size() == before) return;
    if (list.empty()) object.erase(inner);
    if (object.empty()) settings.erase(outer);
}

// Whether the list at settings[keys...] holds `item`; a step that is missing holds nothing.
bool lists(const Json& settings, std::initializer_list<const char*> keys, const std::string& item) {
    const Json* at = &settings;
    for (const char* key : keys) {
        // This check has to come first, because operator[] on a const object must not be asked for
        // a key it lacks.
        if (!at->is_object() || !at->contains(key)) return false;
        at = &(*at)[key];
    }
    return at->is_array() && std::find(at->begin(), at->end(), Json(item)) != at->end();
}

// The same, at the top level of the object (enabledMcpjsonServers).
void merge_top_strings(Json& settings, const char* key, const std::vector<std::string>& items, bool add) {
    // merge_strings works two levels deep, so the key is put under a temporary outer object "x"
    // and the result copied back. Taking "mirl" out of ["a", "mirl"] leaves ["a"]; taking it out
    // of ["mirl"] empties the list, "x" goes with it, and the key is erased from the settings.
    Json wrapper = Json::object();
    if (settings.contains(key)) wrapper["x"][key] = settings[key];
    merge_strings(wrapper, "x", key, items, add);
    if (wrapper.contains("x") && wrapper["x"].contains(key)) {
        settings[key] = wrapper["x"][key];
    } else {
        settings.erase(key);
    }
}

}  // namespace

// Collects the hooks of one event's groups that `ours` accepts, in file order, and skips groups of
// another shape. The order matters to with_mirl_settings, which compares the whole result with the
// wanted hooks.
std::vector<Json> matched_hooks(const Json& groups, bool (*ours)(const Json& hook)) {
    std::vector<Json> found;
    if (!groups.is_array()) return found;
    for (const Json& group : groups) {
        if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
        for (const Json& hook : group["hooks"])
            if (ours(hook)) found.push_back(hook);
    }
    return found;
}

// Takes the matching hooks out, then whatever that emptied, from the inside out: the group, the
// event, the "hooks" object. An event with one group of ours and one of the user's keeps the
// user's group, and so the event stays as well.
void remove_matched_hooks(Json& settings, bool (*ours)(const Json& hook)) {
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
                        hook = ours(*hook) ? hooks.erase(hook) : std::next(hook);
                    // `before > 0` tells a group emptied here from one that held no hooks to begin
                    // with, which stays.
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

// Absent bytes, or a text with nothing in it, give a default Settings and no error, so that a
// first install can start from there. Text that cannot be read as an object is an error, so the
// caller never gets a value that would replace the user's file.
std::expected<Settings, std::string> parse_settings(const fs::path& path, const common::FileBytes& bytes,
                                                    JsonComments comments) {
    Settings settings;
    if (!bytes) return settings;
    const std::string text = comments == JsonComments::Allowed ? common::blank_json_comments(*bytes) : *bytes;
    // Tested after the comments are blanked, so where they are allowed a file of comments alone
    // counts as empty too.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return settings;
    const auto hidden = common::hide_lone_surrogates(text);
    if (!hidden) {
        return std::unexpected(path.string() + " holds both lone surrogate escapes and characters U+10F800 and above, "
                                               "which could not be written back faithfully (nothing changed)");
    }
    auto value = common::parse_json<Json>(hidden->text);
    if (!value) {
        return std::unexpected(path.string() + " is not valid JSON (or nests deeper than " +
                               std::to_string(common::kJsonDepthLimit) + " levels); fix or move it first (nothing changed)");
    }
    if (!value->is_object()) return std::unexpected(path.string() + " does not hold a JSON object (nothing changed)");
    settings.value = std::move(*value);
    // settings_bytes needs this to put the hidden escapes back when it makes the new text.
    settings.surrogates = hidden->hidden;
    return settings;
}

// With `replace`, a string holding invalid UTF-8 is written with replacement characters; the
// default handler would throw.
std::string dump(const Json& json) {
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// An unchanged value gives back the very bytes that were read, so layout and comments survive a
// run that changes nothing, and a file that was absent stays absent. A change is spliced into the
// old text, and a whole dump is made only where there is no object to splice into.
common::FileBytes settings_bytes(const common::FileBytes& before, const Settings& read, const Json& after) {
    if (after == read.value) return before;
    // A file of white space (or comments) alone holds no object to splice into: the comments
    // stay above it.
    if (!before || (read.value.empty() && common::blank_json_comments(*before).find('{') == std::string::npos)) {
        std::string text = before.value_or("");
        if (text.find_first_not_of(" \t\r\n") == std::string::npos) text.clear();
        // Without this line end, a last `//` comment would swallow the opening brace of the object
        // that follows.
        if (!text.empty() && !text.ends_with('\n')) text += '\n';
        return text + (read.surrogates ? common::restore_lone_surrogates(dump(after)) : dump(after));
    }
    return common::splice_json(*before, read.value, after, read.surrogates);
}

namespace {

bool has_mirl_hooks(const Json& settings) {
    if (!settings.contains("hooks") || !settings["hooks"].is_object()) return false;
    return std::ranges::any_of(settings["hooks"].items(), [](const auto& event) { return !mirl_hooks_of(event.value()).empty(); });
}

// Whether a JSON value is one of mirl's MCP server entries (of any path).
bool is_mirl_mcp_server(const Json& server) {
    if (!server.is_object() || !server.contains("command") || !server["command"].is_string()) return false;
    const fs::path command(server["command"].get<std::string>());
    // The path does not matter, but the arguments must match exactly: /opt/mirl with ["mcp"] is
    // ours, while the same program with one more argument is not.
    return command.filename() == "mirl" && server.value("args", Json::array()) == Json::array({"mcp"});
}

}  // namespace

// The record of earlier installs, from the record file's text. Without one, hooks already in
// the settings come from a mirl that kept no record, and so did the rules; with neither,
// nothing is ours yet.
std::optional<InstallRecord> parse_record(const std::optional<std::string>& text, const Json& settings,
                                          const std::vector<std::string>& rules) {
    const Json json = text ? common::parse_json<Json>(*text).value_or(Json()) : Json();
    // Record text that does not parse has become null by now, so it is treated like a missing
    // record.
    if (!json.is_object()) {
        if (!has_mirl_hooks(settings)) return std::nullopt;
        return InstallRecord{.rules = rules, .enabled_server = true, .created = {}};
    }
    InstallRecord record;
    if (json.contains("rules") && json["rules"].is_array()) {
        for (const Json& rule : json["rules"])
            if (rule.is_string()) record.rules.push_back(rule.get<std::string>());
    }
    // Anything but a JSON true, a missing key included, counts as not ours, so that in doubt the
    // user's entry is kept.
    record.enabled_server = json.contains("enabled_server") && json["enabled_server"] == true;
    if (json.contains("created") && json["created"].is_array()) {
        for (const Json& name : json["created"])
            if (name.is_string()) record.created.push_back(name.get<std::string>());
    }
    return record;
}

std::string record_text(const InstallRecord& record) {
    Json json{{"rules", record.rules}, {"enabled_server", record.enabled_server}};
    // parse_record reads a missing list as an empty one, so leaving it out loses nothing.
    if (!record.created.empty()) json["created"] = record.created;
    return dump(json);
}

// The last rule covers the tools of the MCP server named "mirl", which is the key
// with_mirl_mcp_server writes, so the two names have to change together.
std::vector<std::string> mirl_permission_rules() {
    return {"Bash(mirl send:*)", "Bash(mirl ring:*)",   "Bash(mirl inbox:*)", "Bash(mirl list:*)",
            "Bash(mirl whoami:*)", "Bash(mirl log:*)", "mcp__mirl__*"};
}

// is_mirl_hook_command takes this form apart again. If the quoting or the word " hook " changes
// here alone, hooks already installed are no longer recognised, and neither replaced nor removed.
std::string hook_command(const std::string& mirl_path, std::string_view event) {
    return shell_word(mirl_path, "/._-+") + " hook " + std::string(event);
}

bool is_mirl_hook_command(std::string_view command) {
    // The program, unquoted: a plain word or one the way hook_command quotes it.
    std::string program;
    std::size_t at = 0;
    if (command.starts_with('\'')) {
        at = 1;
        while (at < command.size()) {
            // An apostrophe inside the quotes is written as a closing quote, an escaped apostrophe
            // and an opening quote: '/o'\''b/mirl' reads as /o'b/mirl. This test must come before
            // the one for a closing quote, since the sequence begins with one.
            if (command.substr(at).starts_with("'\\''")) {
                program += '\'';
                at += 4;
            } else if (command[at] == '\'') {
                ++at;
                break;
            } else {
                program += command[at++];
            }
        }
    } else {
        // Without a space find gives npos, which min cuts down to the whole command; the rest is
        // then empty and matches no event.
        at = std::min(command.find(' '), command.size());
        program = command.substr(0, at);
    }
    if (fs::path(program).filename() != "mirl") return false;
    const std::string_view rest = command.substr(at);
    return std::ranges::any_of(kHookEventWords, [rest](const HookEventWord& known) {
        const std::string_view event = known.word;
        // The length pins down the whole rest: for a four-letter word it must be exactly 10
        // characters, so a command with anything after the event word is not taken for ours.
        return rest.size() == 6 + event.size() && rest.starts_with(" hook ") && rest.ends_with(event);
    });
}

// Works on its own value, so a caller can keep the earlier one for record_install and
// settings_bytes. The hooks are either all left alone or all replaced, while the rules and the
// server name are merged in both cases, each added only when it is absent.
Json with_mirl_settings(Json settings, const std::string& mirl_path, bool enable_project_mcp,
                        const std::vector<std::string>& rules) {
    // Already installed with this path, in this form: left exactly as it is, wherever the
    // user's own entries sit around it.
    bool installed = settings.contains("hooks") && settings["hooks"].is_object();
    std::size_t expected_count = 0;
    for (const EventHooks& wanted : mirl_hooks(mirl_path)) {
        expected_count += wanted.hooks.size();
        if (installed) {
            const Json& by_event = settings["hooks"];
            installed = by_event.contains(wanted.event) && mirl_hooks_of(by_event[wanted.event]) == wanted.hooks;
        }
    }
    if (installed) {
        // The comparison above looks only at the events mirl uses. The totals also catch a mirl
        // hook left under another event: the list holds 6 hooks, so a seventh anywhere means the
        // hooks are installed anew.
        std::size_t found = 0;
        for (const auto& [event, groups] : settings["hooks"].items()) found += mirl_hooks_of(groups).size();
        installed = found == expected_count;
    }
    if (!installed) {
        // The old hooks go first; otherwise a mirl that moved would leave its former hooks to run
        // beside the new ones.
        remove_mirl_hooks(settings);
        if (!settings.contains("hooks") || !settings["hooks"].is_object()) settings["hooks"] = Json::object();
        for (const EventHooks& wanted : mirl_hooks(mirl_path)) {
            // For a missing event operator[] makes a null, which the next line turns into a list.
            // The user's own groups stay in front of ours.
            Json& groups = settings["hooks"][wanted.event];
            if (!groups.is_array()) groups = Json::array();
            for (const Json& hook : wanted.hooks) groups.push_back(Json{{"hooks", Json::array({hook})}});
        }
    }
    merge_strings(settings, "permissions", "allow", rules, true);
    if (enable_project_mcp) merge_top_strings(settings, "enabledMcpjsonServers", {"mirl"}, true);
    return settings;
}

// An entry is ours when it is in the settings now and either was absent before or is claimed by
// the earlier record. A rule the user had already, with no record claiming it, is left out, and a
// later removal therefore keeps it.
InstallRecord record_install(const Json& before, const Json& after, const std::optional<InstallRecord>& earlier,
                             const std::vector<std::string>& rules) {
    InstallRecord record;
    // A rule an earlier install added stays ours while it is there, even if this install
    // would not add it (the home moved since).
    std::vector<std::string> candidates = rules;
    if (earlier) {
        for (const std::string& rule : earlier->rules)
            if (std::ranges::find(candidates, rule) == candidates.end()) candidates.push_back(rule);
    }
    for (const std::string& rule : candidates) {
        // On a second install the rule is in `before` already, and only the earlier record still
        // tells that mirl put it there.
        const bool ours = !lists(before, {"permissions", "allow"}, rule) ||
                          (earlier && std::ranges::find(earlier->rules, rule) != earlier->rules.end());
        if (ours && lists(after, {"permissions", "allow"}, rule)) record.rules.push_back(rule);
    }
    const bool server_ours = !lists(before, {"enabledMcpjsonServers"}, "mirl") || (earlier && earlier->enabled_server);
    // `after` is asked too, because an install without enable_project_mcp does not add the entry.
    record.enabled_server = server_ours && lists(after, {"enabledMcpjsonServers"}, "mirl");
    return record;
}

// With a record, only the rules and server name it claims are taken out. Without one, all of
// `rules` and the server name go, as if mirl had added them.
Json without_mirl_settings(Json settings, const std::optional<InstallRecord>& record,
                           const std::vector<std::string>& rules) {
    remove_mirl_hooks(settings);
    merge_strings(settings, "permissions", "allow", record ? record->rules : rules, false);
    if (!record || record->enabled_server) merge_top_strings(settings, "enabledMcpjsonServers", {"mirl"}, false);
    return settings;
}

Json with_mirl_mcp_server(Json config, const std::string& mirl_path) {
    if (!config.contains("mcpServers") || !config["mcpServers"].is_object()) config["mcpServers"] = Json::object();
    const Json server = {{"type", "stdio"}, {"command", mirl_path}, {"args", Json::array({"mcp"})}};
    // A missing entry reads as null, which never equals `server`, so this adds an absent entry and
    // replaces a differing one alike.
    if (config["mcpServers"].value("mirl", Json()) != server) config["mcpServers"]["mirl"] = server;
    return config;
}

// Takes the entry out only if is_mirl_mcp_server recognises it, so a different server that the
// user named "mirl" stays. `mcpServers` goes too when this leaves it empty.
Json without_mirl_mcp_server(Json config) {
    if (!config.contains("mcpServers") || !config["mcpServers"].is_object()) return config;
    Json& servers = config["mcpServers"];
    if (!servers.contains("mirl") || !is_mirl_mcp_server(servers["mirl"])) return config;
    servers.erase("mirl");
    if (servers.empty()) config.erase("mcpServers");
    return config;
}

std::optional<std::string> read_copies_rule(const fs::path& home, const fs::path& home_dir, bool home_relative) {
    std::error_code ec;
    // The CLI matches a rule against the path a link resolves to, so the rule names that one.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(home, ec), ec);
    if (ec || resolved.empty()) return std::nullopt;
    const std::string text = resolved.string();
    // In a rule these characters could be taken for pattern syntax, and it would then match other
    // paths than this one.
    if (text.find_first_of("*?[]{}()\\!") != std::string::npos) return std::nullopt;
    if (home_relative) {
        const fs::path base = fs::weakly_canonical(home_dir, ec);
        if (ec || home_dir.empty()) return std::nullopt;
        const fs::path relative = resolved.lexically_relative(base);
        // A leading ".." means the home lies outside `home_dir`, where a path from ~ cannot name
        // it; an empty result means there is no relative path at all.
        if (relative.empty() || *relative.begin() == "..") return std::nullopt;
        return "Read(~/" + (relative == "." ? std::string() : relative.string() + "/") + "mirlery/*/read/**)";
    }
    return "Read(/" + (fs::path(text) / "mirlery" / "*" / "read" / "**").string() + ")";
}

}  // namespace integrations
