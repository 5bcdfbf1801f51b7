/*
 * Turns two nested settings on in a JSON object while building a record of what was set and what
 * was there before, and undoes that from the record. The same paths serve both ways:
 * with_gemini_wake writes them into the record, and without_gemini_wake reads them back through
 * path_of. On a repeated install the old record, read by parse_wake_record, has to be passed in,
 * or install's own values would be recorded as the user's. The rest supplies the texts for policy,
 * model and person, and decides from a command line whether a first prompt can be added to it.
 */
#include "integrations/gemini_wake.hpp"

// The record: {"settings": [{"path": [KEY...], "set": VALUE, "before": VALUE}...],
// "created": [[KEY...]...]}, "before" absent where the setting was absent. It says what
// install wrote, so uninstall gives back only a value that is still install's own.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <ranges>

#include "common/json.hpp"
#include "platform/files.hpp"

namespace integrations {
namespace {

namespace fs = std::filesystem;

using Path = std::vector<std::string>;

const Path kSteering = {"experimental", "modelSteering"};
const Path kCompletion = {"tools", "shell", "backgroundCompletionBehavior"};

// The value at `path`, or null when it or an object on the way is missing.
const Json* find_at(const Json& settings, const Path& path) {
    // An empty path yields the settings object itself, so callers that go on to use the last key
    // rule out an empty path first.
    const Json* at = &settings;
    for (const std::string& key : path) {
        if (!at->is_object()) return nullptr;
        const auto found = at->find(key);
        if (found == at->end()) return nullptr;
        at = &*found;
    }
    return at;
}

// The object that holds `path`'s last key, made where missing (each one made is added to
// `created`); null when something on the way is not an object, which is left as it is.
Json* parent_for(Json& settings, const Path& path, Json& created) {
    // Walks every key but the last. Once one key is missing, all later ones are made too and are
    // objects, so a null return can only come before anything was made: a refused path leaves both
    // the settings and `created` unchanged.
    Json* at = &settings;
    Path walked;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        walked.push_back(path[i]);
        if (!at->contains(path[i])) {
            (*at)[path[i]] = Json::object();
            created.push_back(walked);
        }
        at = &(*at)[path[i]];
        if (!at->is_object()) return nullptr;
    }
    return at;
}

// Reads a path back from the record. One key that is not a string voids the whole path, since a
// shortened path would name a different setting; callers take the empty result as nothing to do.
Path path_of(const Json& keys) {
    Path path;
    if (!keys.is_array()) return path;
    for (const Json& key : keys) {
        if (!key.is_string()) return {};
        path.push_back(key.get<std::string>());
    }
    return path;
}

// The program's own name, whatever directory it was given in.
std::string program_name(const std::string& program) { return fs::path(program).filename().string(); }

}  // namespace

std::string gemini_wake_policy() {
    return "# Written by `mirl hook install gemini --wake`, removed by `mirl hook uninstall gemini`.\n"
           "# The model's shell tool starts `mirl wait` without asking: it runs in the background until a\n"
           "# message arrives for the agent, and its end wakes the idle session.\n"
           "[[rule]]\n"
           "toolName = \"run_shell_command\"\n"
           "commandPrefix = [\"mirl wait\"]\n"
           "decision = \"allow\"\n"
           "priority = 320\n";
}

WakeSettings with_gemini_wake(Json settings, const std::optional<Json>& earlier) {
    Json record{{"settings", Json::array()}, {"created", Json::array()}};
    Json created = Json::array();
    // Folders made by an earlier install exist by now, so parent_for would not list them again;
    // without this start they would stay behind after uninstall. A path may end up listed twice,
    // which the removal tolerates.
    if (earlier) created = (*earlier)["created"];
    const auto set = [&](const Path& path, const Json& wanted) {
        const Json* had = find_at(settings, path);
        // What was there before; a value an earlier install set stands for what it recorded.
        std::optional<Json> before = had ? std::optional<Json>(*had) : std::nullopt;
        // Example: the user had "silent" and the first install set "notify". On the second install
        // the value equals the recorded "set", so "silent" is kept as "before". Had the user
        // switched to "inject" in between, the values differ and "inject" itself becomes "before".
        if (earlier) {
            for (const Json& entry : (*earlier)["settings"]) {
                if (path_of(entry.value("path", Json())) != path || !had || !entry.contains("set")) continue;
                if (*had == entry["set"]) before = entry.contains("before") ? std::optional<Json>(entry["before"]) : std::nullopt;
            }
        }
        Json* parent = parent_for(settings, path, created);
        // Without an entry in the record, uninstall does not touch this setting either.
        if (parent == nullptr) return;
        (*parent)[path.back()] = wanted;
        Json entry{{"path", path}, {"set", wanted}};
        if (before) entry["before"] = *before;
        record["settings"].push_back(entry);
    };
    set(kSteering, true);
    const Json* completion = find_at(settings, kCompletion);
    set(kCompletion, completion && *completion == "inject" ? Json("inject") : Json("notify"));
    record["created"] = created;
    return {std::move(settings), std::move(record)};
}

Json without_gemini_wake(Json settings, const Json& record) {
    if (!record.is_object()) return settings;
    for (const Json& entry : record.value("settings", Json::array())) {
        const Path path = path_of(entry.value("path", Json()));
        if (path.empty() || !entry.contains("set")) continue;
        const Json* now = find_at(settings, path);
        // A missing value counts as the user's change too, so a setting they deleted is not
        // brought back.
        if (now == nullptr || *now != entry["set"]) continue;  // the user's own since
        Json* parent = &settings;
        // operator[] would create missing keys, but find_at has just shown that the whole path
        // exists.
        for (std::size_t i = 0; i + 1 < path.size(); ++i) parent = &(*parent)[path[i]];
        // Tests for the key, not for its value: a setting that held a JSON null gets null back,
        // while one that was absent is erased.
        if (entry.contains("before")) {
            (*parent)[path.back()] = entry["before"];
        } else {
            parent->erase(path.back());
        }
    }
    // The deepest first, so that an object emptied by taking out its child goes too.
    std::vector<Path> created;
    for (const Json& made : record.value("created", Json::array()))
        if (Path path = path_of(made); !path.empty()) created.push_back(std::move(path));
    // With ["tools"] and ["tools", "shell"] both created, shell goes first and leaves tools empty,
    // so tools goes next. The other way round, tools would still hold shell and stay.
    std::ranges::sort(created, [](const Path& a, const Path& b) { return a.size() > b.size(); });
    for (const Path& path : created) {
        const Json* now = find_at(settings, path);
        // Keeps an object that has gained other keys, and skips a path listed twice or already
        // removed by the user.
        if (now == nullptr || !now->is_object() || !now->empty()) continue;
        Json* parent = &settings;
        for (std::size_t i = 0; i + 1 < path.size(); ++i) parent = &(*parent)[path[i]];
        parent->erase(path.back());
    }
    return settings;
}

std::string wake_record_text(const Json& record) { return dump(record); }

std::optional<Json> parse_wake_record(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto json = common::parse_json<Json>(*text);
    // The object test has to come first, because looking up a key in another kind of value fails.
    // A missing key reads as null here and is refused, so with_gemini_wake can index both lists
    // unchecked.
    if (!json || !json->is_object() || !(*json)["settings"].is_array() || !(*json)["created"].is_array()) {
        return std::nullopt;
    }
    return std::move(*json);
}

std::string gemini_wake_changes() {
    return "the wake is on: an idle agent under `mirl run` wakes by itself when a message arrives, through\n"
           "  a `mirl wait` its model keeps running in the background. For the person at the terminal:\n"
           "  - model steering is on (experimental.modelSteering): Enter while the agent works sends the\n"
           "    text as a hint into the running turn; Tab queues it as the next prompt instead;\n"
           "  - a background command that ends hands its end to the model and wakes an idle session\n"
           "    (tools.shell.backgroundCompletionBehavior), whichever command it is;\n"
           "  - a new session under `mirl run` starts with a turn that sets the wait going.\n"
           "  `mirl hook install gemini` without --wake, or uninstall, gives the two settings back.\n";
}

// Only the record's presence as a regular file counts; its content and the settings themselves are
// not looked at.
bool gemini_wake_installed() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return false;
    const auto record = platform::info_at(fs::path(home) / ".gemini" / kGeminiWakeRecordName);
    return record && record->kind == platform::Kind::Regular;
}

std::string gemini_wake_intro() {
    return "Messages that arrive while you sit idle wake you only while `mirl wait` runs: start the shell command "
           "`mirl wait` in the background now (run_shell_command with is_background true; it runs without asking). "
           "It ends when a message arrives, which starts a turn of yours that shows the messages; start it again "
           "after every such turn. Never run it in the foreground, and do not stop it.\n";
}

std::string gemini_wake_reminder() {
    return "No `mirl wait` is running: start the shell command `mirl wait` in the background now "
           "(run_shell_command with is_background true), so that the next messages wake you.\n";
}

bool is_interactive_gemini(const std::vector<std::string>& command) {
    if (command.empty() || program_name(command[0]) != "gemini") return false;
    // Options whose value is the next word, and those that start no interactive first turn.
    constexpr std::array<std::string_view, 19> kTakesValue = {
        "-m", "--model", "-w", "--worktree", "--approval-mode", "--policy", "--admin-policy",
        "--allowed-mcp-server-names", "--allowed-tools", "-e", "--extensions", "-r", "--resume",
        "--session-file", "--session-id", "--include-directories", "-o", "--output-format", "--fake-responses"};
    constexpr std::array<std::string_view, 16> kNoFirstTurn = {
        "-p", "--prompt", "-i", "--prompt-interactive", "--acp", "--experimental-acp", "-l", "--list-extensions",
        "--list-sessions", "--delete-session", "-h", "--help", "-v", "--version", "--record-responses",
        "--fake-responses-non-strict"};
    for (std::size_t i = 1; i < command.size(); ++i) {
        const std::string_view word = command[i];
        // Cuts "--prompt=hi" to "--prompt", so both spellings of an option are recognised.
        const std::string_view name = word.substr(0, word.find('='));
        if (std::ranges::find(kNoFirstTurn, name) != kNoFirstTurn.end()) return false;
        if (!word.starts_with("-")) return false;  // a query of the person's or a subcommand
        // Whatever follows "--" is positional, thus possibly a query.
        if (word == "--") return false;
        // Compares the whole word: "--model=x" carries its value, so the next word must still be
        // examined. After "-m", the value is skipped and not mistaken for a query. An unlisted
        // option with a separate value makes the answer false, which merely leaves out the first
        // prompt.
        if (std::ranges::find(kTakesValue, word) != kTakesValue.end()) ++i;
    }
    return true;
}

std::string gemini_first_turn_prompt() {
    return "mirl: start listening for messages (run `mirl wait` in the background), then wait for them.";
}

// `command` must not be empty, as the insert position is one past its first word;
// is_interactive_gemini is false for an empty command and for one that already has -i, so ask it
// first.
std::vector<std::string> with_gemini_first_turn(std::vector<std::string> command) {
    // Right after the program, where no option before it can take it for its value.
    command.insert(command.begin() + 1, {"-i", gemini_first_turn_prompt()});
    return command;
}

}  // namespace integrations
