#include "integrations/codex_hooks.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "inbox/turn_mark.hpp"
#include "integrations/hook.hpp"
#include "integrations/codex_session.hpp"
#include "integrations/show_messages.hpp"
#include "platform/signals.hpp"

namespace integrations {
namespace {

// The context reaches the model as a developer message the screen does not show; the person's
// line, as a system message, is what the screen shows instead ("Hook · mirl: …").
bool emit_context(const char* event_name, const std::string& context, const std::string& person = {}) {
    if (context.empty()) return true;
    nlohmann::json output = {{"hookSpecificOutput", {{"hookEventName", event_name}, {"additionalContext", context}}}};
    if (!person.empty()) output["systemMessage"] = person;
    return emit_json(output);
}

std::string string_field(const nlohmann::json& event, const char* key) {
    const auto found = event.find(key);
    return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<CodexHookEvent> parse_codex_hook_event(std::string_view word) {
    switch (parse_hook_event(word).value_or(HookEvent::Wait)) {
        case HookEvent::SessionStart: return CodexHookEvent::SessionStart;
        case HookEvent::Prompt: return CodexHookEvent::Prompt;
        case HookEvent::Stop: return CodexHookEvent::Stop;
        default: return std::nullopt;  // Codex has no waiter and no session end
    }
}

int run_codex_hook(CodexHookEvent event) {
    // A CLI that stopped reading must not kill the hook before it says why: the write fails
    // instead, and nothing is acknowledged.
    platform::ignore_broken_pipe();
    const nlohmann::json input = read_hook_event();
    const auto agent = codex_agent(string_field(input, "session_id"));
    if (!agent) return 0;
    const auto& [id, perch] = *agent;
    if (event != CodexHookEvent::SessionStart) inbox::mark_turn(id, event == CodexHookEvent::Prompt);

    if (event == CodexHookEvent::Stop && in_interactive_codex()) {
        // A person watches: a stop that blocks puts the whole text on the screen ("Blocked by
        // hook" and every message). The turn ends instead; the wrapper's waker sees the session
        // idle and wakes it with the person's line as the prompt, whose hook shows the messages
        // to the model alone.
        mark_codex_busy(perch, false);
        return 0;
    }
    std::string intro;
    if (event == CodexHookEvent::SessionStart) intro = introduction(id);
    if (event != CodexHookEvent::Stop) mark_codex_busy(perch, true);  // a turn has begun
    // The waker's prompt is the person's line already; the screen need not show it twice.
    const bool woken = string_field(input, "prompt").starts_with(kCodexWakePrefix);
    const std::size_t budget = kCodexShownBudget - std::min(kCodexShownBudget / 2, intro.size());
    bool blocked = false;
    auto shown = show_messages(id, budget, [&](const Shown& batch) {
        switch (event) {
            case CodexHookEvent::SessionStart:
                return emit_context("SessionStart", intro + batch.model_text, woken ? "" : batch.person_line);
            case CodexHookEvent::Prompt:
                return emit_context("UserPromptSubmit", batch.model_text, woken ? "" : batch.person_line);
            case CodexHookEvent::Stop:
                // Whether or not a stop hook made this turn go on: messages that wait now
                // arrived since it last showed, so blocking again ends once none arrives.
                if (batch.model_text.empty()) return true;
                blocked = true;
                return emit_json({{"decision", "block"}, {"reason", batch.model_text}});
        }
        return true;
    });
    if (event == CodexHookEvent::Stop && !(shown && blocked)) mark_codex_busy(perch, false);
    if (!shown) return hook_error(shown.error());
    return 0;
}

}  // namespace integrations
