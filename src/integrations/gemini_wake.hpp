#pragma once
// The wake of an idle Gemini CLI session (`mirl hook install gemini --wake`).
//
// Gemini CLI hands a background shell command's end back to its model, and with model
// steering on and that hand-back not silent, an idle session runs it as a turn of its own.
// So the model keeps `mirl wait` running in the background: it ends when a message arrives,
// the session wakes, and that turn's BeforeAgent hook shows the messages. What install
// changes for this: two settings (given back as they were on uninstall, through a record of
// what they held), a policy file that lets the shell tool run `mirl wait` without asking, and
// `mirl run` giving a new session a first turn that starts the wait.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/claude_settings.hpp"

namespace integrations {

// The files of the wake, in ~/.gemini: the record of the settings install changed, and the
// policy that allows `mirl wait`.
inline constexpr const char* kGeminiWakeRecordName = "mirl-wake.json";
inline constexpr const char* kGeminiWakePolicyName = "mirl-wake.toml";

// The policy file's text: shell commands starting `mirl wait` run without asking.
std::string gemini_wake_policy();

// The settings with model steering on and background completions handed back to the model
// (an "inject" the user chose stays; anything else becomes "notify"), and the record of what
// install set and what was there before. `earlier` is the record of an earlier install (its
// "before" values are kept: they are the user's). `settings` must be an object.
struct WakeSettings {
    Json settings;
    Json record;
};
WakeSettings with_gemini_wake(Json settings, const std::optional<Json>& earlier);
// The settings given back as the record says they were: each value still as install set it
// returns to what it was (or goes), a value the user has changed since stays, and an object
// install created goes when it is left empty.
Json without_gemini_wake(Json settings, const Json& record);

// The record file's text, and its object read back (nullopt for no file or one that is not
// a record of ours).
std::string wake_record_text(const Json& record);
std::optional<Json> parse_wake_record(const std::optional<std::string>& text);

// What the wake changes for the person at the terminal, for install to say.
std::string gemini_wake_changes();

// Whether the wake is installed for this HOME (its record is in ~/.gemini).
bool gemini_wake_installed();

// What the model is told at the session's start about the wait, and the reminder added to a
// turn's context while no wait listens.
std::string gemini_wake_intro();
std::string gemini_wake_reminder();

// Whether `command` starts Gemini CLI's interactive session with no first prompt of its own
// (the program is named gemini; no prompt, positional query, subcommand or informational flag).
bool is_interactive_gemini(const std::vector<std::string>& command);
// The command with a first prompt that has the model start the wait: `gemini -i PROMPT ...`.
std::vector<std::string> with_gemini_first_turn(std::vector<std::string> command);
// That prompt, as the person sees it on the screen.
std::string gemini_first_turn_prompt();

}  // namespace integrations
