#include "integrations/hook.hpp"

// How the hooks share a perch:
// - Showing (session start, prompt, stop) happens under the perch's showing lock: claim the
//   messages that fit, write the output, flush it, and only then acknowledge them.
// - The waiter writes a token of its own into `<perch>/.hook-waiter` and watches the perch
//   with inotify. Whoever replaces the token (a newer waiter, the prompt hook, the session's
//   end) has ended it: the waiter sees a token that is not its own and exits 0. No process is
//   ever signalled.
// - The waiter also watches the CLI's process and the wrapper's through pidfds, so it needs no
//   timer but its overall limit.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include <nlohmann/json.hpp>

#include "inbox/inbox_claim.hpp"
#include "integrations/show_messages.hpp"
#include "common/errors.hpp"
#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/info.hpp"
#include "common/inotify.hpp"
#include "common/mirlery.hpp"
#include "common/private_files.hpp"
#include "common/random.hpp"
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
// A waiter that finds messages this soon after its start leaves them to the hook it started
// beside, which may be about to show them (a compacting session's start does).
constexpr std::chrono::milliseconds kWaiterSettle{500};
// The most messages whose senders a waiter looks up to say who wrote.
constexpr std::size_t kWaiterNamesLooked = 20;
// How often a waiter looks again while another hook holds the showing lock.
constexpr std::chrono::milliseconds kShowingRetry{100};

constexpr const char* kWaiterFile = ".hook-waiter";

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// The event's JSON object, or an empty object when there is none, it is too large, it is not
// JSON or it does not come in time.
nlohmann::json read_event() {
    std::string text;
    const auto deadline = Clock::now() + kEventReadLimit;
    char buffer[16 * 1024];
    while (text.size() <= kLargestEvent) {
        pollfd in{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
        if (common::poll_until(&in, 1, deadline) <= 0) return nlohmann::json::object();
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return nlohmann::json::object();
        if (got == 0) return parse_event(text);
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return nlohmann::json::object();
}

std::string string_field(const nlohmann::json& event, const char* key) {
    const auto found = event.find(key);
    return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string plain(std::string_view text) { return common::printable(text); }

std::string random_hex(std::size_t bytes) {
    if (auto hex = common::random_hex(bytes)) return std::move(*hex);
    // Only a broken getrandom gets here; the clock still differs between two hooks.
    const auto now = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                     static_cast<std::uint64_t>(::getpid());
    std::string raw(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) raw[i] = static_cast<char>(now >> (8 * (i % 8)));
    return common::hex_of(raw);
}

std::string shell_quoted(std::string_view value) {
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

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

std::string read_waiter_token(const fs::path& perch) {
    return common::read_regular_file(perch / kWaiterFile, /*follow_links=*/false).value_or("");
}

// Replaces the token by a rename, so a reader sees the old token or the new one, never half.
// It says only who waits, so it needs no flush to disk.
bool write_waiter_token(const fs::path& perch, std::string_view token) {
    auto dir = common::open_directory(perch);
    if (!dir) return false;
    const std::string temp = std::string(kWaiterFile) + "." + std::to_string(::getpid()) + ".tmp";
    return common::write_durably(dir->get(), temp, kWaiterFile, token, common::Flush::No).has_value();
}

// Ends whichever waiter holds the perch: it finds the token is not its own.
void end_waiter(const fs::path& perch) {
    const std::string token = read_waiter_token(perch);
    if (token.empty() || token.starts_with("ended")) return;  // no waiter to end
    // Best effort: a waiter left running ends at its own limit or with the session's process.
    (void)write_waiter_token(perch, "ended " + std::to_string(::getpid()));
}

// --- showing messages ---

bool emit_json(const nlohmann::json& output) {
    const std::string line = output.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return write_all(STDOUT_FILENO, line);
}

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
    auto file = common::open_private_file(AT_FDCWD, path, O_WRONLY | O_APPEND);
    // Best effort: without it the session's commands still see MIRL from its environment.
    if (file) (void)write_all(file->get(), lines);
}

// The host's session id goes into the session cache as "<session id>\t<agent id>".
void record_session(const std::string& id, const std::string& session_id) {
    if (session_id.empty() || session_id.size() > 256 || plain(session_id) != session_id) return;
    auto cache = common::session_cache_file();
    if (!cache) return;
    auto dir = common::open_directory(cache->parent_path());
    if (!dir) return;
    // A link in the cache's place is neither read nor replaced.
    struct stat status {};
    if (::fstatat(dir->get(), ".session-cache", &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode)) return;
    std::string text = common::read_regular_file(*cache, /*follow_links=*/false).value_or("");
    text = mirl::filter_session_cache(text, id) + session_id + "\t" + id + "\n";
    const std::string temp = ".session-cache." + std::to_string(::getpid()) + ".tmp";
    // Best effort: the cache only helps the stop command find the session.
    (void)common::write_durably(dir->get(), temp, ".session-cache", text);
}

int hook_error(const std::string& message) {
    const std::string line = "mirl hook: " + plain(message) + "\n";
    (void)write_all(STDERR_FILENO, line);  // best effort: nothing else can be told
    return 0;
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
                return write_all(STDERR_FILENO, shown.person_line + "\n" + shown.model_text);
            default: return true;
        }
    });
    if (!done) return hook_error(done.error());
    return blocked ? 2 : 0;
}

// A descriptor that becomes readable when the process ends, or none for a process that is not
// there (or cannot be watched).
common::Fd watch_process(std::optional<std::uint32_t> pid) {
    if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT32_MAX)) return {};
    return common::Fd{static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0))};
}

std::optional<std::uint32_t> env_pid(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(text, text + std::strlen(text), pid);
    if (error != std::errc() || *end != '\0') return std::nullopt;
    return pid;
}

enum class Ring { Yes, No, Busy };

// Whether messages wait that no hook is showing.
Ring should_ring(const std::string& id) {
    auto claim = InboxClaim::open(id);
    if (!claim) return Ring::No;
    auto waiting = claim->waiting();
    if (!waiting || waiting->empty()) return Ring::No;
    auto free = claim->try_lock_showing();
    if (!free || !*free) return Ring::Busy;
    // Under the lock no hook takes a message, so what waits now is really left for us.
    waiting = claim->waiting();
    claim->unlock_showing();
    return waiting && !waiting->empty() ? Ring::Yes : Ring::No;
}

// The waiter's one line: who wrote, as the person's line of a showing hook says it, and
// nothing of the texts (the turn it starts shows them). Looked at without claiming anything.
std::string waiting_line(const std::string& id) {
    std::vector<integrations::ShownMessage> senders;
    std::size_t more = 0;
    if (auto claim = InboxClaim::open(id)) {
        if (auto names = claim->waiting()) {
            for (const std::string& name : *names) {
                if (senders.size() < kWaiterNamesLooked) {
                    auto look = claim->look(name);
                    if (look && *look) {
                        senders.push_back({.from = (*look)->from, .arrived = {}, .text = {}, .text_bytes = 0, .kept = {}});
                        continue;
                    }
                }
                ++more;
            }
        }
    }
    if (senders.empty()) return "mirl: new messages for " + plain(id);
    return integrations::person_line(id, senders, more);
}

int run_wait(const std::string& id, const fs::path& perch) {
    const char* attended = std::getenv("CLAUDE_CODE_SESSION_ATTENDED");
    if (attended != nullptr && std::string_view(attended) == "0") return 0;  // nobody to wake
    (void)read_event();  // the CLI writes the event; it carries nothing the waiter needs

    const auto started = Clock::now();
    const std::string token = "waiter " + std::to_string(::getpid()) + " " + random_hex(8);
    if (!write_waiter_token(perch, token)) return hook_error("cannot write " + (perch / kWaiterFile).string());

    common::Fd events{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
    if (!events.valid()) return hook_error(common::errno_text("cannot watch the inbox"));
    constexpr std::uint32_t perch_mask = IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                         IN_ONLYDIR | IN_DONT_FOLLOW;
    constexpr std::uint32_t inbox_mask = IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR |
                                         IN_DONT_FOLLOW;
    if (::inotify_add_watch(events.get(), perch.c_str(), perch_mask) < 0) return 0;  // the perch is gone
    bool inbox_watched = false;

    common::Fd claude = watch_process(env_pid("CLAUDE_PID"));
    common::Fd wrapper = watch_process(common::info_parent_pid(perch));
    const bool had_claude = env_pid("CLAUDE_PID").has_value();
    if (had_claude && !claude.valid()) return 0;  // the CLI has gone already

    while (true) {
        if (read_waiter_token(perch) != token) return 0;  // superseded or ended
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(perch, ec))) return 0;
        // Watched only once it exists: a perch without an inbox holds no messages.
        if (!inbox_watched) inbox_watched = ::inotify_add_watch(events.get(), (perch / "inbox").c_str(), inbox_mask) >= 0;

        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(started + kWaiterLimit - Clock::now());
        if (wait.count() <= 0) return 0;
        switch (should_ring(id)) {
            case Ring::Yes:
                if (Clock::now() - started < kWaiterSettle) {
                    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              started + kWaiterSettle - Clock::now()) + std::chrono::milliseconds(1));
                    break;
                }
                // Best effort: the exit status alone wakes the session.
                (void)write_all(STDERR_FILENO, waiting_line(id) + "\n");
                return 2;
            case Ring::Busy: wait = std::min(wait, kShowingRetry); break;
            case Ring::No: break;
        }

        std::vector<pollfd> fds{{.fd = events.get(), .events = POLLIN, .revents = 0}};
        if (claude.valid()) fds.push_back({.fd = claude.get(), .events = POLLIN, .revents = 0});
        if (wrapper.valid()) fds.push_back({.fd = wrapper.get(), .events = POLLIN, .revents = 0});
        if (common::poll_until(fds.data(), fds.size(), Clock::now() + wait) < 0) {
            return hook_error(common::errno_text("cannot wait for messages"));
        }
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents != 0) return 0;  // the CLI or the wrapper has ended
        // Only that something happened matters: the token and the inbox are looked at again.
        if (fds[0].revents != 0) common::for_each_event(events.get(), [](const common::InotifyEvent&) {});
    }
}

}  // namespace

nlohmann::json parse_event(std::string_view text) {
    struct TooDeep {};
    try {
        auto event = nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t kind, nlohmann::json&) {
            if (depth >= kDeepestEvent && (kind == nlohmann::json::parse_event_t::object_start ||
                                           kind == nlohmann::json::parse_event_t::array_start))
                throw TooDeep{};
            return true;
        });
        return event.is_object() ? event : nlohmann::json::object();
    } catch (const TooDeep&) {
    } catch (const nlohmann::json::exception&) {
    }
    return nlohmann::json::object();
}

nlohmann::json read_hook_event() { return read_event(); }

std::optional<HookEvent> parse_hook_event(std::string_view word) {
    if (word == "session-start") return HookEvent::SessionStart;
    if (word == "prompt") return HookEvent::Prompt;
    if (word == "stop") return HookEvent::Stop;
    if (word == "wait") return HookEvent::Wait;
    if (word == "session-end") return HookEvent::SessionEnd;
    return std::nullopt;
}

int run_hook(HookEvent event) {
    // A CLI that stopped reading must not kill the hook before it says why: the write fails
    // instead, and nothing is acknowledged.
    ::signal(SIGPIPE, SIG_IGN);
    const auto perch = own_perch();
    if (!perch) {
        // Not an agent's session: the CLI's event is read so that it is never cut short.
        if (event != HookEvent::Wait) (void)read_event();
        return 0;
    }
    const auto& [id, path] = *perch;
    switch (event) {
        case HookEvent::Wait: return run_wait(id, path);
        case HookEvent::SessionEnd:
            (void)read_event();
            end_waiter(path);
            return 0;
        default: return run_show(event, id, path);
    }
}

}  // namespace integrations
