#pragma once
// `mirl hook --client gemini EVENT`: the Gemini CLI hooks that put an agent's messages in front
// of its model.
//
// Messages reach the model only through outputs Gemini always reads: the session start's and
// each prompt's additional context, and the AfterAgent block reason that becomes the next user
// turn. Every hook writes a JSON object on standard output, so that Gemini never falls back to
// showing its standard error to the user.

#include <optional>
#include <string>
#include <string_view>

namespace integrations {

enum class GeminiEvent { SessionStart, Prompt, Stop, SessionEnd };

// The event of a command-line word ("session-start", "prompt", "stop", "session-end").
std::optional<GeminiEvent> parse_gemini_event(std::string_view word);

// What a Gemini session under `mirl run` is told first: who it is, who is online, how to send.
std::string gemini_intro(std::string_view id);

// Runs the hook for the event: reads the event's JSON on standard input, writes Gemini's output
// on standard output and returns 0. A session whose MIRL names no perch of this home gets an
// empty object; a failure is one line on standard error beside an output that still holds
// the introduction, so that the session never breaks.
int run_gemini_hook(GeminiEvent event);

}  // namespace integrations
