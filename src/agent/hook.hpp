#pragma once
// `mirl hook EVENT`: the Claude Code hooks that put an agent's messages in front of its model.
//
// The text of a message reaches the model only through outputs the CLI always reads (the
// session start's and the prompt's additional context, the stop hook's block reason), and a
// message leaves the inbox only after that output has been written. The waiter (an
// asynchronous hook that wakes an idle session by exiting 2) carries no text at all: it only
// says that messages wait, and the next stop shows them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace agent {

enum class HookEvent { SessionStart, Prompt, Stop, Wait, SessionEnd };

// The event of a command-line word ("session-start", "prompt", "stop", "wait", "session-end").
std::optional<HookEvent> parse_hook_event(std::string_view word);

// The most text of messages one hook output shows, in bytes, headers and notes included:
// below the CLI's 10,000 characters, past which it moves an output to a file.
inline constexpr std::size_t kShownBudget = 9000;

// How long the waiter waits at most: a little less than its hook's time-out.
inline constexpr std::chrono::seconds kWaiterLimit{86400 - 600};

// One message as a hook shows it.
struct ShownMessage {
    std::string from;  // the sender as stored ("" for none)
    std::chrono::system_clock::time_point arrived;
    std::string text;             // whole, or the first part of a message cut to fit
    std::uint64_t text_bytes = 0;  // the whole text's length
    std::filesystem::path kept;   // where the whole message was kept when cut, else empty
};

// The text shown to the model: a count line, each message between delimiters that carry a
// `boundary` no message text holds, the number of messages left waiting, and how to reply.
std::string format_messages(std::string_view self, const std::vector<ShownMessage>& messages,
                            std::size_t still_waiting, std::string_view boundary);

// Claims what fits of the waiting messages, calls `emit` with the text to show (or "" when
// none waits), and acknowledges the shown messages once `emit` has written it.
std::expected<void, std::string> show_messages(const std::string& id, std::size_t budget,
                                               const std::function<bool(const std::string&)>& emit);

// The event's JSON object read from standard input (bounded in size and time), or an empty
// object when there is none, it is too large, it is not JSON or it does not come in time.
nlohmann::json read_hook_event();

// The session start's introduction of agent `id`: who it is, who is online, how to reply.
std::string hook_session_intro(const std::string& id);

// Runs the hook for the event: reads the event's JSON on standard input, writes what the CLI
// reads on standard output and returns the exit status (2 only from a waiter that rings).
// Nothing happens when MIRL names no perch of this home. Errors are one line on standard
// error and status 0, so that a hook never breaks the session.
int run_hook(HookEvent event);

}  // namespace agent
