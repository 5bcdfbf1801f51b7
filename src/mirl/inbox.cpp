#include "mirl/inbox.hpp"

// Messages are taken through the inbox claim, which reaches everything below the perch
// through descriptors opened without following links. Waiting watches the inbox (a finished message arrives by rename; a close
// after writing also counts) and on the perch, where the inbox itself may appear later. The
// watches are set up before the first listing, so a message that lands in between still
// wakes the wait.

#include <algorithm>
#include <array>
#include <climits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "inbox/inbox_claim.hpp"
#include "common/message_log.hpp"
#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/wait.hpp"
#include "inbox/perch_watch.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"

namespace mirl {

using inbox::InboxClaim;
using inbox::ClaimedMessage;
using inbox::InboxMessage;

namespace {


using Clock = std::chrono::steady_clock;
using Fd = platform::Handle;

struct Perch {
    std::filesystem::path path;
    std::string name;  // as shown in messages
};

std::expected<Perch, std::string> find_perch(std::string_view id) {
    auto path = common::perch_dir(id);
    if (!path) return std::unexpected(path.error());
    const std::string name = common::lossy_utf8(id);
    if (!*path) return std::unexpected("no perch named " + name);
    return Perch{std::move(**path), name};
}

// The perch is opened afresh for each listing: a descriptor held across a wait would keep a
// removed perch from reporting its removal until the wait ended.
std::expected<Fd, std::string> open_perch(const Perch& perch) {
    auto dir = platform::open_directory_in(perch.path);
    if (dir) return std::move(*dir);
    const platform::Fail kind = dir.error().kind;
    if (kind == platform::Fail::NotFound || kind == platform::Fail::NotDirectory || kind == platform::Fail::IsLink) {
        return std::unexpected("no perch named " + perch.name);
    }
    return std::unexpected(platform::errno_text("cannot open the perch " + perch.name, dir.error().code));
}

// The watch of the inbox and of the perch that holds it.
class InboxWatch {
public:
    static std::expected<InboxWatch, std::string> start(const Perch& perch) {
        auto events = inbox::PerchWatch::create();
        if (!events) return std::unexpected(failure(perch, events.error()));
        InboxWatch watch(std::move(*events));
        if (auto watched = watch.events_.watch_perch(perch.path, inbox::Waiter::Reader); !watched) {
            return std::unexpected(failure(perch, watched.error()));
        }
        if (auto inbox = watch.watch_inbox(); !inbox) return std::unexpected(failure(perch, inbox.error()));
        return watch;
    }

    // Blocks until something changed in the inbox or perch; false once the deadline passed or
    // the perch went away.
    bool wait_until(Clock::time_point deadline) { return wait_until(deadline, {}) == Woken::Changed; }

    enum class Woken { Changed, TimedOut, PerchGone, Ended, Failed };
    // As above, and also ends when one of `ended` (processes' ends, say) becomes readable.
    Woken wait_until(Clock::time_point deadline, const std::vector<const platform::Handle*>& ended) {
        std::vector<const platform::Handle*> handles{&events_.readable()};
        handles.insert(handles.end(), ended.begin(), ended.end());
        const auto ready = platform::wait_ready(handles, deadline);
        if (!ready) {
            failed_ = ready.error();
            return Woken::Failed;
        }
        if (ready->none()) return Woken::TimedOut;
        if ((*ready >> 1).any()) return Woken::Ended;
        // The inbox may have just been made (or made again): watch it before the next listing.
        if (events_.read().gone) return Woken::PerchGone;
        if (auto inbox = watch_inbox(); !inbox) {
            failed_ = inbox.error();
            return Woken::Failed;
        }
        return Woken::Changed;
    }

    // What made the last wait fail.
    const platform::Error& failed() const { return failed_; }

private:
    explicit InboxWatch(inbox::PerchWatch events) : events_(std::move(events)) {}

    // Done when the inbox is watched or does not exist yet.
    platform::Result<void> watch_inbox() {
        auto watched = events_.watch_inbox();
        if (!watched && (watched.error().kind == platform::Fail::NotFound ||
                         watched.error().kind == platform::Fail::NotDirectory)) {
            return {};
        }
        return watched;
    }

    static std::string failure(const Perch& perch, const platform::Error& error) {
        return platform::errno_text("cannot watch the inbox of " + perch.name, error.code);
    }

    inbox::PerchWatch events_;
    platform::Error failed_;
};

}  // namespace

std::expected<std::size_t, std::string> read_inbox(std::string_view id, const InboxOptions& options,
                                                   const ShowPieces& show) {
    auto perch = find_perch(id);
    if (!perch) return std::unexpected(perch.error());
    if (auto dir = open_perch(*perch); !dir) return std::unexpected(dir.error());

    const auto deadline = Clock::now() + options.wait;
    std::optional<InboxWatch> watch;
    if (options.wait.count() > 0) {
        auto started = InboxWatch::start(*perch);
        if (!started) return std::unexpected(started.error());
        watch.emplace(std::move(*started));
    }

    // The claim is opened afresh after each wait: one held across it would keep a removed
    // perch from reporting its removal until the wait ended.
    auto claim = InboxClaim::open(id);
    auto waiting = claim ? claim->waiting() : std::unexpected(claim.error());
    while (waiting && waiting->empty() && watch) {
        claim = std::unexpected(std::string());
        const bool woken = watch->wait_until(deadline);
        claim = InboxClaim::open(id);  // after the time-out too: what is there is shown
        waiting = claim ? claim->waiting() : std::unexpected(claim.error());
        if (!woken) break;
    }
    if (!waiting) return std::unexpected(waiting.error());
    if (waiting->empty()) return 0;
    // Messages that arrive while this reading runs wait for the next one, so a steady stream
    // of senders cannot keep it going.
    const std::string last = waiting->back();

    std::size_t shown = 0;
    std::string head;  // the beginning of the text shown last, for the log
    const auto show_one = [&](const ClaimedMessage& message) -> std::expected<void, std::string> {
        head.clear();
        const std::string file = common::lossy_utf8(message.name);
        const auto refused = [&file] { return std::unexpected("could not show " + file + "; it stays in the inbox"); };
        if (!show.begin(InboxMessage{message.from, "", file})) return refused();
        bool shown_whole = true;
        auto read = claim->read_text(message, UINT64_MAX, [&](std::string_view piece) {
            if (head.size() < common::kLoggedTextBytes) head.append(piece.substr(0, common::kLoggedTextBytes - head.size()));
            shown_whole = show.text(piece);
            return shown_whole;
        });
        if (!read) return std::unexpected(read.error());
        if (!shown_whole || !show.end()) return refused();
        ++shown;
        return {};
    };

    if (options.peek) {
        for (const std::string& name : *waiting) {
            auto message = claim->look(name);
            if (!message) return std::unexpected(message.error());
            if (!*message) continue;  // taken by a reader meanwhile
            if (auto done = show_one(**message); !done) return std::unexpected(done.error());
        }
        return shown;
    }
    for (;;) {
        auto message = claim->take_next();
        if (!message) return std::unexpected(message.error());
        if (!*message) break;
        if ((*message)->name > last) break;  // the claim's end returns it
        if (auto done = show_one(**message); !done) return std::unexpected(done.error());
        if (auto acknowledged = claim->acknowledge(**message); !acknowledged) {
            return std::unexpected(acknowledged.error());
        }
        common::log_message(common::LogEvent::Shown, (*message)->from, id, head, (*message)->text_bytes);
    }
    return shown;
}

std::expected<MessageWait, std::string> wait_for_message(std::string_view id, Clock::time_point deadline,
                                                         const std::vector<const platform::Handle*>& ended) {
    // How soon to look again while a reader shows messages.
    constexpr std::chrono::milliseconds kShowingRetry{100};
    auto perch = find_perch(id);
    if (!perch) return std::unexpected(perch.error());
    if (auto dir = open_perch(*perch); !dir) return std::unexpected(dir.error());
    auto watch = InboxWatch::start(*perch);
    if (!watch) return std::unexpected(watch.error());
    for (;;) {
        bool showing = false;
        {
            // Opened afresh for each look, as in read_inbox; under the showing lock no reader
            // takes a message, so what waits then is really left unshown.
            auto claim = InboxClaim::open(id);
            if (!claim) return std::unexpected(claim.error());
            auto waiting = claim->waiting();
            if (!waiting) return std::unexpected(waiting.error());
            if (!waiting->empty()) {
                auto free = claim->try_lock_showing();
                if (!free) return std::unexpected(free.error());
                if (*free) {
                    waiting = claim->waiting();
                    claim->unlock_showing();
                    if (!waiting) return std::unexpected(waiting.error());
                    if (!waiting->empty()) return MessageWait::Arrived;
                } else {
                    showing = true;
                }
            }
        }
        const auto until = showing ? std::min(deadline, Clock::now() + kShowingRetry) : deadline;
        switch (watch->wait_until(until, ended)) {
            case InboxWatch::Woken::Changed: break;
            case InboxWatch::Woken::TimedOut:
                if (Clock::now() >= deadline) return MessageWait::TimedOut;
                break;
            case InboxWatch::Woken::PerchGone: return MessageWait::PerchGone;
            case InboxWatch::Woken::Ended: return MessageWait::Ended;
            case InboxWatch::Woken::Failed:
                return std::unexpected(platform::errno_text("cannot wait for the inbox of " + perch->name,
                                                            watch->failed().code));
        }
    }
}

std::expected<std::size_t, std::string> read_inbox(std::string_view id, const InboxOptions& options,
                                                   const ShowMessage& show) {
    InboxMessage whole;
    return read_inbox(id, options,
                      ShowPieces{.begin = [&](const InboxMessage& head) { whole = head; return true; },
                                 .text = [&](std::string_view piece) { whole.text.append(piece); return true; },
                                 .end = [&] { return show(whole); }});
}

}  // namespace mirl
