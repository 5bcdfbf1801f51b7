/*
 * Folds the raw events of up to three directories, the perch, its inbox and its parent, into one
 * summary. The watch calls keep the ids of the perch and inbox watches, and read() compares each
 * event's id with them to decide what the event means.
 */
#include "inbox/perch_watch.hpp"

#include <string_view>
#include <utility>

namespace inbox {
namespace {

using platform::Change;
using platform::Changes;

constexpr std::string_view kHasMessages = ".has-messages";
constexpr std::string_view kPoison = "poison";
constexpr std::string_view kReady = "ready";
constexpr std::string_view kCodexBusy = "codex-busy";

// A finished message arrives by rename; a close after writing counts too.
constexpr Changes kInboxChanges = Change::MovedIn | Change::Written | Change::MovedOut | Change::Removed;
constexpr Changes kWritten = Change::Written | Change::MovedIn | Change::Created;
constexpr Changes kTakenAway = Change::Removed | Change::MovedOut;

// A reader's mask leaves out Written, so `.has-messages` rewritten in place does not wake it,
// while the same file created or moved in does.
Changes perch_changes(Waiter waiter) {
    if (waiter == Waiter::Holder) return kWritten | kTakenAway | Change::Gone;
    return Change::Created | Change::MovedIn | Change::Removed | Change::Gone;
}

}  // namespace

platform::Result<PerchWatch> PerchWatch::create() {
    auto events = platform::DirWatch::create();
    if (!events) return std::unexpected(std::move(events.error()));
    PerchWatch made;
    made.events_ = std::move(*events);
    return made;
}

platform::Result<void> PerchWatch::watch_perch(const platform::Handle& perch_dir, const std::filesystem::path& perch,
                                               Waiter waiter) {
    auto watched = events_.watch(perch_dir, perch_changes(waiter));
    if (!watched) watched = events_.watch(perch, perch_changes(waiter));
    if (!watched) return std::unexpected(std::move(watched.error()));
    perch_watch_ = *watched;
    return {};
}

// Keeps the path for watch_inbox() without a handle, which joins "inbox" to it. The overload
// taking a handle leaves perch_ empty, so it goes with watch_inbox(perch_dir).
platform::Result<void> PerchWatch::watch_perch(const std::filesystem::path& perch, Waiter waiter) {
    auto watched = events_.watch(perch, perch_changes(waiter));
    if (!watched) return std::unexpected(std::move(watched.error()));
    perch_ = perch;
    perch_watch_ = *watched;
    return {};
}

platform::Result<void> PerchWatch::watch_inbox() {
    // Repeated calls are harmless: a second watch is added only after read() has seen the inbox go
    // and cleared the id.
    if (inbox_watch_ != platform::kNoWatch) return {};
    auto watched = events_.watch(perch_ / "inbox", kInboxChanges);
    if (!watched) return std::unexpected(std::move(watched.error()));
    inbox_watch_ = *watched;
    return {};
}

platform::Result<void> PerchWatch::watch_inbox(const platform::Handle& perch_dir) {
    if (inbox_watch_ != platform::kNoWatch) return {};
    auto watched = events_.watch(perch_dir, "inbox", kInboxChanges);
    if (!watched) return std::unexpected(std::move(watched.error()));
    inbox_watch_ = *watched;
    return {};
}

// The id is not kept, so in read() these events match neither stored watch and set `changed`
// alone.
platform::Result<void> PerchWatch::watch_parent(const platform::Handle& parent) {
    auto watched = events_.watch(parent, kTakenAway);
    if (!watched) return std::unexpected(std::move(watched.error()));
    return {};
}

PerchEvents PerchWatch::read() {
    // Flags are only ever set, so a batch adds up: a message renamed into the inbox and
    // `.has-messages` written before one read give `changed`, `arrived` and `has_messages`
    // together.
    PerchEvents seen;
    events_.read([this, &seen](const platform::WatchEvent& event) {
        seen.changed = true;
        // Tested before the ids and names, because a loss says nothing about which entry changed;
        // the caller must look for itself.
        if (event.changes.any_of(Change::Lost)) {
            seen.lost = true;
        } else if (event.watch == inbox_watch_) {
            if (event.changes.any_of(Change::Gone)) inbox_watch_ = platform::kNoWatch;  // watched again once remade
            if (event.changes.any_of(Change::MovedIn | Change::Written)) seen.arrived = true;
        } else if (event.watch != perch_watch_) {
            return;  // the parent: only that something changed
        } else if (event.changes.any_of(Change::Gone)) {
            seen.gone = true;
            seen.stop = true;  // only a stop takes a held perch away
        } else if (event.name == kHasMessages && event.changes.any_of(kWritten)) {
            seen.has_messages = true;
        } else if ((event.name == kPoison && event.changes.any_of(kWritten)) ||
                   (event.name == kReady && event.changes.any_of(kTakenAway))) {
            // The direction matters for both names: `poison` removed or `ready` written sets only
            // `changed`.
            seen.stop = true;
        } else if (event.name == kCodexBusy && event.changes.any_of(Change::Created)) {
            seen.busy = true;
        }
    });
    return seen;
}

}  // namespace inbox
