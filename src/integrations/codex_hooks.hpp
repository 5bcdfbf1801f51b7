#pragma once
// `mirl hook --client codex EVENT`: the Codex CLI hooks that put an agent's messages in front
// of its model. The session start introduces the agent and shows what waits, each prompt shows
// what arrived (as context the screen does not show, with the person's line beside it). A turn
// that ends while messages wait is blocked with them when nobody watches (`codex exec`); in an
// interactive session it ends, and the wrapper's waker starts the next turn.

#include <optional>
#include <string_view>

namespace integrations {

enum class CodexHookEvent { SessionStart, Prompt, Stop };

// The event of a command-line word ("session-start", "prompt", "stop").
std::optional<CodexHookEvent> parse_codex_hook_event(std::string_view word);

// What one hook output shows at most, in bytes: Codex moves an additional context of more
// than about 2,500 tokens to a file, and a token is seldom less than three bytes of text.
inline constexpr std::size_t kCodexShownBudget = 7000;

// Runs the hook: reads the event's JSON on standard input and writes what Codex reads on
// standard output. A session whose thread belongs to no agent gets nothing. Errors are one line
// on standard error and status 0, so that a hook never breaks the session.
int run_codex_hook(CodexHookEvent event);

}  // namespace integrations
