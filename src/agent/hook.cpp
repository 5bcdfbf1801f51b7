#include "agent/hook.hpp"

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

#include "agent/inbox_claim.hpp"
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

namespace agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The event's JSON is small; a larger input (a huge prompt) is not read to its end, and its
// fields then count as absent.
constexpr std::size_t kLargestEvent = 1 << 20;
constexpr std::chrono::milliseconds kEventReadLimit{2000};
// Room for one message's delimiters and header beside its text (a sender of usual length
// included; the budget stays a thousand bytes below the CLI's limit for longer ones).
constexpr std::size_t kMessageOverhead = 200;
// Room for the count line, the "more wait" line and the note on a cut message.
constexpr std::size_t kOutputOverhead = 400;
// The agents named at a session's start, at most.
constexpr std::size_t kNamedAgents = 20;
// A waiter that finds messages this soon after its start leaves them to the hook it started
// beside (the session start or the stop), which is about to show them.
constexpr std::chrono::milliseconds kWaiterSettle{500};
// The longest a showing hook waits for another one to finish showing.
constexpr std::chrono::milliseconds kShowingLockLimit{10000};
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
        if (got == 0) {
            auto event = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
            return event.is_object() ? event : nlohmann::json::object();
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return nlohmann::json::object();
}

std::string string_field(const nlohmann::json& event, const char* key) {
    const auto found = event.find(key);
    return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A name or a line: lossy UTF-8 without control characters.
std::string plain(std::string_view text, bool keep_lines = false) {
    std::string safe = common::lossy_utf8(text);
    for (char& c : safe) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && !(keep_lines && (c == '\n' || c == '\t'))) || byte == 0x7f) c = '?';
    }
    return safe;
}

std::string random_hex(std::size_t bytes) {
    if (auto hex = common::random_hex(bytes)) return std::move(*hex);
    // Only a broken getrandom gets here; the clock still differs between two hooks.
    const auto now = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                     static_cast<std::uint64_t>(::getpid());
    std::string raw(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) raw[i] = static_cast<char>(now >> (8 * (i % 8)));
    return common::hex_of(raw);
}

std::string utc_time(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    if (::gmtime_r(&seconds, &parts) == nullptr) return "an unknown time";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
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
    auto home = common::home_path();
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

}  // namespace

// --- showing messages ---

std::expected<void, std::string> show_messages(const std::string& id, std::size_t budget,
                                               const std::function<bool(const std::string&)>& emit) {
    auto claim = InboxClaim::open(id);
    if (!claim) return std::unexpected(claim.error());
    auto locked = claim->lock_showing_within(kShowingLockLimit);
    if (!locked) return std::unexpected(locked.error());
    // Another hook has been showing for that long: the messages stay for the next hook.
    if (!*locked) return emit("") ? std::expected<void, std::string>() : std::unexpected("cannot write the hook's output");

    auto batch = claim->take_batch(budget - std::min(budget, kOutputOverhead), kMessageOverhead);
    if (!batch) return std::unexpected(batch.error());
    std::vector<ShownMessage> shown;
    for (const BatchMessage& message : batch->messages) {
        shown.push_back({.from = message.claimed.from,
                         .arrived = message.claimed.arrived,
                         .text = message.text,
                         .text_bytes = message.claimed.text_bytes,
                         .kept = message.cut ? claim->perch() / "read" / message.claimed.name : fs::path()});
    }
    std::string boundary;
    do {
        boundary = random_hex(4);
    } while (std::ranges::any_of(shown, [&boundary](const ShownMessage& m) {
        return m.text.find(boundary) != std::string::npos;
    }));
    const std::string text = shown.empty() ? std::string() : format_messages(id, shown, batch->more_waiting, boundary);
    // Until the output is written the claimed messages are only held: on failure the claim
    // gives them back to the inbox.
    if (!emit(text)) return std::unexpected("cannot write the hook's output");

    for (const BatchMessage& message : batch->messages) {
        if (message.cut) {
            if (auto done = claim->acknowledge_keeping(message.claimed); !done) return std::unexpected(done.error());
        } else {
            if (auto done = claim->acknowledge(message.claimed); !done) return std::unexpected(done.error());
        }
    }
    claim->unlock_showing();
    return {};
}

namespace {

bool emit_json(const nlohmann::json& output) {
    const std::string line = output.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return write_all(STDOUT_FILENO, line);
}

bool emit_context(const char* event_name, const std::string& context) {
    if (context.empty()) return true;
    return emit_json({{"hookSpecificOutput", {{"hookEventName", event_name}, {"additionalContext", context}}}});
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

std::string session_intro(const std::string& id) {
    std::vector<std::string> others;
    if (auto listed = mirl::list_result(/*online_only=*/true, /*live_only=*/false, /*include_psyche=*/false)) {
        for (const auto& perch : listed->online)
            if (perch.id != id) others.push_back(plain(perch.id));
    }
    std::string names;
    for (std::size_t i = 0; i < std::min(others.size(), kNamedAgents); ++i) names += (i > 0 ? ", " : "") + others[i];
    if (others.size() > kNamedAgents) names += " and " + std::to_string(others.size() - kNamedAgents) + " more";
    return "You are the mirl agent \"" + plain(id) + "\". Other agents can send you messages; they are shown to you "
           "here when they arrive.\n"
           "Agents online now: " + (names.empty() ? std::string("none besides you") : names) + " (`mirl list` tells).\n"
           "To send a message or reply, run: mirl send NAME MESSAGE (it is signed as " + plain(id) + ").\n";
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
        intro = session_intro(id);
    }
    if (event == HookEvent::Prompt) end_waiter(perch);  // this turn's stop shows what arrives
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
    const char* attended = std::getenv("CLAUDE_CODE_SESSION_ATTENDED");
    if (event == HookEvent::SessionStart && attended != nullptr && std::string_view(attended) == "1" &&
        string_field(input, "source") != "compact") {
        return emit_context("SessionStart", intro) ? 0 : hook_error("cannot write the hook's output");
    }
    const std::size_t budget = kShownBudget - std::min(kShownBudget / 2, intro.size());
    auto shown = show_messages(id, budget, [&](const std::string& text) {
        switch (event) {
            case HookEvent::SessionStart: return emit_context("SessionStart", intro + text);
            case HookEvent::Prompt: return emit_context("UserPromptSubmit", text);
            case HookEvent::Stop:
                return text.empty() || emit_json({{"decision", "block"}, {"reason", text}});
            default: return true;
        }
    });
    if (!shown) return hook_error(shown.error());
    return 0;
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
                {
                    const std::string line =
                        "mirl: messages wait for " + plain(id) + "; they will be shown when this turn ends.\n";
                    (void)write_all(STDERR_FILENO, line);  // the exit status alone wakes the session
                }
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

nlohmann::json read_hook_event() { return read_event(); }

std::string hook_session_intro(const std::string& id) { return session_intro(id); }

std::optional<HookEvent> parse_hook_event(std::string_view word) {
    if (word == "session-start") return HookEvent::SessionStart;
    if (word == "prompt") return HookEvent::Prompt;
    if (word == "stop") return HookEvent::Stop;
    if (word == "wait") return HookEvent::Wait;
    if (word == "session-end") return HookEvent::SessionEnd;
    return std::nullopt;
}

std::string format_messages(std::string_view self, const std::vector<ShownMessage>& messages,
                            std::size_t still_waiting, std::string_view boundary) {
    const std::size_t count = messages.size();
    std::string text = "mirl: " + std::to_string(count) + (count == 1 ? " message" : " messages") + " for " +
                       plain(self) + ", oldest first. Each lies between lines marked [" + std::string(boundary) +
                       "].\n";
    for (std::size_t i = 0; i < count; ++i) {
        const ShownMessage& m = messages[i];
        const std::string number = std::to_string(i + 1);
        const std::string from = m.from.empty() ? "no sender" : "from " + plain(m.from);
        text += "[" + std::string(boundary) + "] message " + number + " of " + std::to_string(count) + ", " + from +
                ", arrived " + utc_time(m.arrived) + ":\n";
        text += plain(m.text, /*keep_lines=*/true);
        if (!text.ends_with('\n')) text += '\n';
        text += "[" + std::string(boundary) + "] end of message " + number + "\n";
        if (!m.kept.empty()) {
            text += "Message " + number + " was cut: " + std::to_string(m.text.size()) + " of its " +
                    std::to_string(m.text_bytes) + " bytes are shown; the whole message is in " +
                    plain(m.kept.string()) + "\n";
        }
    }
    if (still_waiting > 0) {
        text += std::to_string(still_waiting) + (still_waiting == 1 ? " more message waits" : " more messages wait") +
                " in the inbox; they will be shown next.\n";
    }
    text += "Reply with: mirl send NAME MESSAGE\n";
    return text;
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

}  // namespace agent
