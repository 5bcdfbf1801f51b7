#include "integrations/hook.hpp"

#include "inbox/turn_mark.hpp"

// How the hooks share a perch:
// - Showing (session start, prompt, stop) happens under the perch's showing lock: claim the
//   messages that fit, write the output, flush it, and only then acknowledge them.
// - The waiter (hook_waiter) is ended by the prompt hook and the session's end, which replace
//   its token.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include <nlohmann/json.hpp>

#include "inbox/inbox_claim.hpp"
#include "integrations/hook_waiter.hpp"
#include "integrations/shell_word.hpp"
#include "integrations/show_messages.hpp"
#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/files.hpp"
#include "common/info.hpp"
#include "common/json.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/streams.hpp"
#include "common/text.hpp"
#include "mirl/list.hpp"
#include "mirl/stop.hpp"

namespace integrations {

using inbox::InboxClaim;
using inbox::BatchMessage;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The event's JSON is small; a larger input (a huge prompt) is not read to its end, and its
// fields then count as absent.
constexpr std::size_t kLargestEvent = 1 << 20;
constexpr std::chrono::milliseconds kEventReadLimit{2000};


// The event's JSON object, or an empty object when there is none, it is too large, it is not
// JSON or it does not come in time.
nlohmann::json read_event() {
    const auto input = platform::read_input(kLargestEvent, Clock::now() + kEventReadLimit);
    return input.end == platform::InputEnd::Ended ? parse_event(input.text) : nlohmann::json::object();
}

std::string string_field(const nlohmann::json& event, const char* key) {
    const auto found = event.find(key);
    return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string plain(std::string_view text) { return common::printable(text); }

// The perch MIRL names, when it is a perch of this home; nullopt leaves the session alone.
std::optional<std::pair<std::string, fs::path>> own_perch() {
    const char* id = std::getenv("MIRL");
    if (id == nullptr || *id == '\0' || !common::is_agent_id(id)) return std::nullopt;
    auto home = common::find_home();
    if (!home) return std::nullopt;
    auto perch = common::perch_in(*home / "mirlery", id);
    if (!perch) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(*perch, ec))) return std::nullopt;
    return std::pair{std::string(id), *perch};
}

// --- the waiter's token ---

// --- showing messages ---

// Additional context for the model and, when messages are shown, the person's line.
bool emit_context(const char* event_name, const std::string& context, const std::string& person) {
    if (context.empty()) return true;
    nlohmann::json output = {{"hookSpecificOutput", {{"hookEventName", event_name}, {"additionalContext", context}}}};
    if (!person.empty()) output["systemMessage"] = person;
    return emit_json(output);
}

// --- the events ---

void append_env_file(const std::string& id) {
    const char* path = std::getenv("CLAUDE_ENV_FILE");
    if (path == nullptr || *path == '\0') return;
    std::string lines = "export MIRL=" + shell_quoted(id) + "\n";
    if (const char* live = std::getenv("LIVE"); live != nullptr) lines += "export LIVE=" + shell_quoted(live) + "\n";
    auto file = platform::open_private_file(std::filesystem::path(path), platform::Access::Append);
    // Best effort: without it the session's commands still see MIRL from its environment.
    if (file) (void)platform::write_all(*file, lines);
}

// The host's session id goes into the session cache as "<session id>\t<agent id>".
void record_session(const std::string& id, const std::string& session_id) {
    if (session_id.empty() || session_id.size() > 256 || plain(session_id) != session_id) return;
    auto cache = common::session_cache_file();
    if (!cache) return;
    auto dir = platform::open_directory(cache->parent_path());
    if (!dir) return;
    // A link in the cache's place is neither read nor replaced.
    if (const auto info = platform::info_at(*dir, ".session-cache"); info && info->kind != platform::Kind::Regular) return;
    std::string text = platform::read_regular_file(*cache, /*follow_links=*/false).value_or("");
    text = mirl::filter_session_cache(text, id) + session_id + "\t" + id + "\n";
    const std::string temp = ".session-cache." + std::to_string(platform::self_pid()) + ".tmp";
    // Best effort: the cache only helps the stop command find the session.
    (void)platform::write_durably(*dir, temp, ".session-cache", text);
}


int run_show(HookEvent event, const std::string& id, const fs::path& perch) {
    const nlohmann::json input = read_event();
    std::string intro;
    if (event == HookEvent::SessionStart) {
        append_env_file(id);
        record_session(id, string_field(input, "session_id"));
        intro = integrations::introduction(id);
    }
    // What arrives during this turn waits for its end: the stop shows it, or the waiter started
    // beside the stop rings for it.
    if (event == HookEvent::Prompt) end_waiter(perch);
    if (event == HookEvent::Prompt || event == HookEvent::Stop) inbox::mark_turn(id, event == HookEvent::Prompt);
    const char* attended = std::getenv("CLAUDE_CODE_SESSION_ATTENDED");
    const bool interactive = attended != nullptr && std::string_view(attended) == "1";
    if (event == HookEvent::Stop && interactive) {
        // A person watches: a stop that shows messages puts their whole text on the screen as
        // a problem report. The waiter started beside this hook rings instead, and the prompt
        // hook of the turn it starts shows them, with the person's line.
        return 0;
    }
    if (event == HookEvent::Stop) {
        // Already continuing because of a stop hook: what is left is rung for by the waiter and
        // shown by the next stop, so the session never loops here. An event that could not be
        // read counts as that too.
        const auto active = input.find("stop_hook_active");
        if (active == input.end() || !active->is_boolean() || active->get<bool>()) return 0;
    }
    // An interactive session that starts sits idle until its user types: messages shown in
    // its starting context would wait unseen with it. Its waiter rings for them instead, and
    // the turn that wakes the session shows them. (A compacting session is mid-turn.)
    if (event == HookEvent::SessionStart && interactive &&
        string_field(input, "source") != "compact") {
        return emit_context("SessionStart", intro, "") ? 0 : hook_error("cannot write the hook's output");
    }
    const std::size_t budget = integrations::kShowBudget - std::min(integrations::kShowBudget / 2, intro.size());
    bool blocked = false;
    auto done = integrations::show_messages(id, budget, [&](const integrations::Shown& shown) {
        switch (event) {
            case HookEvent::SessionStart: return emit_context("SessionStart", intro + shown.model_text, shown.person_line);
            case HookEvent::Prompt: return emit_context("UserPromptSubmit", shown.model_text, shown.person_line);
            case HookEvent::Stop:
                // Status 2 with the text on standard error: the CLI gives it to the model once
                // (a JSON block reason reaches it twice). Only an unattended session gets here,
                // so nobody reads the whole text on a screen; the person's line leads anyway.
                if (shown.model_text.empty()) return true;
                blocked = true;
                return platform::write_all(platform::Stream::Error, shown.person_line + "\n" + shown.model_text);
            default: return true;
        }
    });
    if (!done) return hook_error(done.error());
    return blocked ? 2 : 0;
}

}  // namespace

bool emit_json(const nlohmann::json& output) {
    const std::string line = common::compact_json(output) + "\n";
    return platform::write_all(platform::Stream::Output, line);
}

int hook_error(std::string_view message) {
    const std::string line = "mirl hook: " + plain(message) + "\n";
    (void)platform::write_all(platform::Stream::Error, line);  // best effort: nothing else can be told
    return 0;
}
nlohmann::json parse_event(std::string_view text) {
    // Nothing to parse: the parser would say so by throwing, which costs a hook more than the rest.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return nlohmann::json::object();
    auto event = common::parse_json(text, kDeepestEvent);
    return event && event->is_object() ? std::move(*event) : nlohmann::json::object();
}

nlohmann::json read_hook_event() { return read_event(); }

std::optional<HookEvent> parse_hook_event(std::string_view word) {
    for (const HookEventWord& known : kHookEventWords)
        if (known.word == word) return known.event;
    return std::nullopt;
}

int run_hook(HookEvent event) {
    // A CLI that stopped reading must not kill the hook before it says why: the write fails
    // instead, and nothing is acknowledged.
    platform::ignore_broken_pipe();
    const auto perch = own_perch();
    if (!perch) {
        // Not an agent's session: the CLI's event is read so that it is never cut short.
        if (event != HookEvent::Wait) (void)read_event();
        return 0;
    }
    const auto& [id, path] = *perch;
    switch (event) {
        case HookEvent::Wait: return run_waiter(id, path);
        case HookEvent::SessionEnd:
            (void)read_event();
            end_waiter(path);
            return 0;
        default: return run_show(event, id, path);
    }
}

}  // namespace integrations
