#include "integrations/gemini_hooks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "inbox/turn_mark.hpp"
#include "integrations/hook.hpp"
#include "platform/signals.hpp"
#include "platform/streams.hpp"
#include "common/mirlery.hpp"
#include "common/text.hpp"
#include "integrations/gemini_wake.hpp"
#include "integrations/show_messages.hpp"
#include "mirl/wait.hpp"

namespace integrations {
namespace {

namespace fs = std::filesystem;

// The event's JSON carries nothing these hooks need, but Gemini writes it whole: it is read
// (bounded) so that the CLI's write is never cut short.
constexpr std::size_t kLargestEvent = 1 << 20;
constexpr std::chrono::milliseconds kEventReadLimit{2000};

void drain_event() {
    (void)platform::read_input(kLargestEvent, std::chrono::steady_clock::now() + kEventReadLimit);
}

// The agent MIRL names, when it has a perch in this home; nullopt leaves the session alone.
std::optional<std::string> own_agent() {
    const char* id = std::getenv("MIRL");
    if (id == nullptr || !common::is_agent_id(id)) return std::nullopt;
    auto home = common::find_home();
    if (!home) return std::nullopt;
    auto perch = common::perch_in(*home / "mirlery", id);
    std::error_code ec;
    if (!perch || !fs::is_directory(fs::symlink_status(*perch, ec))) return std::nullopt;
    return std::string(id);
}

// With the wake installed, what the model is told at the start, and the reminder that a turn
// carries while no `mirl wait` listens: the model must start it again after every wake.
std::string wake_intro() { return gemini_wake_installed() ? gemini_wake_intro() : std::string(); }
std::string wake_reminder(GeminiEvent event, const std::string& id) {
    if (event == GeminiEvent::SessionStart || event == GeminiEvent::SessionEnd) return {};
    if (!gemini_wake_installed() || mirl::wait_listening(id)) return {};
    return gemini_wake_reminder();
}

// The output of one event for what is shown: the introduction and messages as additional
// context, or the messages as the reason the turn goes on; an empty object for nothing. The
// reminder goes with them, and a prompt's context carries it alone too; a turn is never
// kept going for it alone.
nlohmann::json output_of(GeminiEvent event, const std::string& intro, const Shown& shown,
                         const std::string& reminder = {}) {
    nlohmann::json output = nlohmann::json::object();
    const std::string context = intro + shown.model_text + reminder;
    switch (event) {
        case GeminiEvent::SessionStart:
        case GeminiEvent::Prompt:
            if (!context.empty()) {
                output["hookSpecificOutput"] = {
                    {"hookEventName", event == GeminiEvent::SessionStart ? "SessionStart" : "BeforeAgent"},
                    {"additionalContext", context}};
            }
            break;
        case GeminiEvent::Stop:
            if (shown.count > 0) {
                output["decision"] = "block";
                output["reason"] = shown.model_text + reminder;
            }
            break;
        case GeminiEvent::SessionEnd: break;
    }
    if (!shown.person_line.empty()) output["systemMessage"] = shown.person_line;
    return output;
}

}  // namespace

std::optional<GeminiEvent> parse_gemini_event(std::string_view word) {
    switch (parse_hook_event(word).value_or(HookEvent::Wait)) {
        case HookEvent::SessionStart: return GeminiEvent::SessionStart;
        case HookEvent::Prompt: return GeminiEvent::Prompt;
        case HookEvent::Stop: return GeminiEvent::Stop;
        case HookEvent::SessionEnd: return GeminiEvent::SessionEnd;
        default: return std::nullopt;  // Gemini CLI's sessions need no waiter
    }
}

std::string gemini_intro(std::string_view id) {
    const std::string self = common::printable(id);
    return "You are the mirl agent \"" + self + "\". Other agents can send you messages; they are shown to you "
           "here, with the user's next prompt or as a new turn when they arrive while you work.\n"
           "Agents online now: " + agents_online_besides(id) + " (`mirl list` tells).\n"
           "To send a message or reply, run the shell command: mirl send NAME 'MESSAGE'\n"
           "Call it as `mirl`, not by a path, and put the whole message in one pair of single quotes (write a "
           "single quote inside it as '\\''); then it runs without asking and is signed as " + self +
           ". The mirl MCP tools (send, ring, inbox, list, whoami) do the same.\n";
}

int run_gemini_hook(GeminiEvent event) {
    // A CLI that stopped reading must not kill the hook before it says why: the write fails
    // instead, and nothing is acknowledged.
    platform::ignore_broken_pipe();
    drain_event();
    const auto id = own_agent();
    if (!id || event == GeminiEvent::SessionEnd) {
        (void)emit_json(nlohmann::json::object());  // best effort: there is nothing to tell
        return 0;
    }

    if (event == GeminiEvent::Prompt || event == GeminiEvent::Stop) inbox::mark_turn(*id, event == GeminiEvent::Prompt);
    const std::string intro = event == GeminiEvent::SessionStart ? gemini_intro(*id) + wake_intro() : std::string();
    const std::string reminder = wake_reminder(event, *id);
    const std::size_t budget = kShowBudget - std::min(kShowBudget / 2, intro.size() + reminder.size());
    bool emitted = false;
    auto shown = show_messages(*id, budget, [&](const Shown& batch) {
        emitted = true;
        return emit_json(output_of(event, intro, batch, reminder));
    });
    if (shown) return 0;
    // Standard output must not stay empty, or Gemini shows the error line to the user.
    if (!emitted) (void)emit_json(output_of(event, intro, Shown{}, reminder));  // best effort: nothing else can be told
    return hook_error(shown.error());
}

}  // namespace integrations
