#pragma once
// `mirl hook EVENT`: the Claude Code hooks that put an agent's messages in front of its model.
//
// The text of a message reaches the model only through outputs the CLI always reads (the
// session start's and the prompt's additional context, and in an unattended session the stop
// hook's standard error with status 2), and a message leaves the inbox only after that output
// has been written. Each of them also gives the person one short line on who wrote. The
// waiter (an asynchronous hook that wakes an idle session by exiting 2) carries no text: it
// names who wrote, and the prompt hook of the turn it starts shows the messages. In an
// interactive session the stop hook leaves its messages to the waiter started beside it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace integrations {

enum class HookEvent { SessionStart, Prompt, Stop, Wait, SessionEnd };

// Each event and its command-line word, the one table every client's hooks and installs use.
struct HookEventWord {
    HookEvent event;
    std::string_view word;
};
inline constexpr HookEventWord kHookEventWords[] = {{HookEvent::SessionStart, "session-start"},
                                                   {HookEvent::Prompt, "prompt"},
                                                   {HookEvent::Stop, "stop"},
                                                   {HookEvent::Wait, "wait"},
                                                   {HookEvent::SessionEnd, "session-end"}};

// The event of a command-line word, or nullopt.
std::optional<HookEvent> parse_hook_event(std::string_view word);

// How long the waiter waits at most: a little less than its hook's time-out.
inline constexpr std::chrono::seconds kWaiterLimit{86400 - 600};

// The deepest event JSON a hook reads; a deeper one counts as unreadable.
inline constexpr int kDeepestEvent = 64;

// The event's JSON object parsed from `text`, or an empty object when it is not a JSON object
// or is nested deeper than kDeepestEvent (parsing stops there, so depth costs nothing).
nlohmann::json parse_event(std::string_view text);

// The event's JSON object read from standard input (bounded in size and time), or an empty
// object when there is none, it is too large, unreadable or does not come in time.
nlohmann::json read_hook_event();

// Runs the hook for the event: reads the event's JSON on standard input, writes what the CLI
// reads on standard output (or standard error) and returns the exit status (2 from a waiter
// that rings and from a stop that shows messages).
// Nothing happens when MIRL names no perch of this home. Errors are one line on standard
// error and status 0, so that a hook never breaks the session.
int run_hook(HookEvent event);

// Writes `output` as one line of JSON on standard output, as the clients read a hook's answer.
bool emit_json(const nlohmann::json& output);

// Says `message` in one printable line on standard error and returns 0: a hook's failure
// must never break the session.
int hook_error(std::string_view message);

}  // namespace integrations
