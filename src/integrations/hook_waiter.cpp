#include "integrations/hook_waiter.hpp"

// The waiter writes a token of its own into `<perch>/.hook-waiter` and watches the perch.
// Whoever replaces the token (a newer waiter, the prompt hook, the session's end) has ended
// it: the waiter sees a token that is not its own and exits 0. No process is ever signalled.
// It also watches the CLI's process and the wrapper's through handles on their ends, so it needs no timer
// but its overall limit.

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/files.hpp"
#include "common/info.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/streams.hpp"
#include "platform/wait.hpp"
#include "common/text.hpp"
#include "inbox/inbox_claim.hpp"
#include "inbox/perch_watch.hpp"
#include "integrations/hook.hpp"
#include "integrations/show_messages.hpp"

namespace integrations {

using inbox::InboxClaim;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A waiter that finds messages this soon after its start leaves them to the hook it started
// beside, which may be about to show them (a compacting session's start does).
constexpr std::chrono::milliseconds kWaiterSettle{500};
// The most messages whose senders a waiter looks up to say who wrote.
constexpr std::size_t kWaiterNamesLooked = 20;
// How often a waiter looks again while another hook holds the showing lock.
constexpr std::chrono::milliseconds kShowingRetry{100};

constexpr const char* kWaiterFile = ".hook-waiter";

std::string plain(std::string_view text) { return common::printable(text); }

std::string random_hex(std::size_t bytes) {
    if (auto hex = platform::random_hex(bytes)) return std::move(*hex);
    // Only a broken getrandom gets here; the clock still differs between two hooks.
    const auto now = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                     static_cast<std::uint64_t>(platform::self_pid());
    std::string raw(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) raw[i] = static_cast<char>(now >> (8 * (i % 8)));
    return platform::hex_of(raw);
}

std::string read_waiter_token(const fs::path& perch) {
    return platform::read_regular_file(perch / kWaiterFile, /*follow_links=*/false).value_or("");
}

// Replaces the token by a rename, so a reader sees the old token or the new one, never half.
// It says only who waits, so it needs no flush to disk.
bool write_waiter_token(const fs::path& perch, std::string_view token) {
    auto dir = platform::open_directory(perch);
    if (!dir) return false;
    const std::string temp = std::string(kWaiterFile) + "." + std::to_string(platform::self_pid()) + ".tmp";
    return platform::write_durably(*dir, temp, kWaiterFile, token, platform::Flush::No).has_value();
}

// A descriptor that becomes readable when the process ends, or none for a process that is not
// there (or cannot be watched).
platform::Handle watch_process(std::optional<std::uint32_t> pid) {
    if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT32_MAX)) return {};
    return platform::end_of(*pid);
}

std::optional<std::uint32_t> env_pid(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return std::nullopt;
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(text, text + std::strlen(text), pid);
    if (error != std::errc() || *end != '\0') return std::nullopt;
    return pid;
}

// Whether the waiter wakes the session now, waits on, or looks again soon because a hook is
// showing messages.
enum class Wake { Yes, No, Busy };

// Whether messages wait that no hook is showing.
Wake should_wake(const std::string& id) {
    auto claim = InboxClaim::open(id);
    if (!claim) return Wake::No;
    auto waiting = claim->waiting();
    if (!waiting || waiting->empty()) return Wake::No;
    auto free = claim->try_lock_showing();
    if (!free || !*free) return Wake::Busy;
    // Under the lock no hook takes a message, so what waits now is really left for us.
    waiting = claim->waiting();
    claim->unlock_showing();
    return waiting && !waiting->empty() ? Wake::Yes : Wake::No;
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

}  // namespace

int run_waiter(const std::string& id, const fs::path& perch) {
    const char* attended = std::getenv("CLAUDE_CODE_SESSION_ATTENDED");
    if (attended != nullptr && std::string_view(attended) == "0") return 0;  // nobody to wake
    (void)read_hook_event();  // the CLI writes the event; it carries nothing the waiter needs

    const auto started = Clock::now();
    const std::string token = "waiter " + std::to_string(platform::self_pid()) + " " + random_hex(8);
    if (!write_waiter_token(perch, token)) return hook_error("cannot write " + (perch / kWaiterFile).string());

    auto events = inbox::PerchWatch::create();
    if (!events) return hook_error(platform::errno_text("cannot watch the inbox", events.error().code));
    if (!events->watch_perch(perch, inbox::Waiter::Reader)) return 0;  // the perch is gone

    platform::Handle claude = watch_process(env_pid("CLAUDE_PID"));
    platform::Handle wrapper = watch_process(common::info_parent_pid(perch));
    const bool had_claude = env_pid("CLAUDE_PID").has_value();
    if (had_claude && !claude.valid()) return 0;  // the CLI has gone already

    while (true) {
        if (read_waiter_token(perch) != token) return 0;  // superseded or ended
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(perch, ec))) return 0;
        // Watched only once it exists: a perch without an inbox holds no messages.
        (void)events->watch_inbox();

        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(started + kWaiterLimit - Clock::now());
        if (wait.count() <= 0) return 0;
        switch (should_wake(id)) {
            case Wake::Yes:
                if (Clock::now() - started < kWaiterSettle) {
                    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              started + kWaiterSettle - Clock::now()) + std::chrono::milliseconds(1));
                    break;
                }
                // Best effort: the exit status alone wakes the session.
                (void)platform::write_all(platform::Stream::Error, waiting_line(id) + "\n");
                return 2;
            case Wake::Busy: wait = std::min(wait, kShowingRetry); break;
            case Wake::No: break;
        }

        const auto ready = platform::wait_ready({&events->readable(), &claude, &wrapper}, Clock::now() + wait);
        if (!ready) return hook_error(platform::errno_text("cannot wait for messages", ready.error().code));
        if ((*ready)[1] || (*ready)[2]) return 0;  // the CLI or the wrapper has ended
        // Only that something happened matters: the token and the inbox are looked at again.
        if ((*ready)[0]) (void)events->read();
    }
}

// Ends whichever waiter holds the perch: it finds the token is not its own.
void end_waiter(const fs::path& perch) {
    const std::string token = read_waiter_token(perch);
    if (token.empty() || token.starts_with("ended")) return;  // no waiter to end
    // Best effort: a waiter left running ends at its own limit or with the session's process.
    (void)write_waiter_token(perch, "ended " + std::to_string(platform::self_pid()));
}

}  // namespace integrations
