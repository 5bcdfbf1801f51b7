/*
 * Takes and gives back one exclusive lock on a file in the perch, in a waiting, a time-limited and
 * an immediate form. All of them share the claim's `showing` handle: while it is valid this claim
 * holds the lock, and asking again succeeds at once. The handle is stored only after the lock was
 * won, so a failed attempt leaves the claim as it was.
 */
#include "inbox/inbox_claim.hpp"

// The perch-wide showing lock: InboxClaim::lock_showing and its kin.

#include <chrono>
#include <utility>

#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/lock.hpp"
#include "platform/private_files.hpp"
#include "inbox/claim_state.hpp"

namespace inbox {
namespace {

constexpr std::string_view kShowingLock = ".inbox-showing.lock";

std::expected<Fd, std::string> open_showing(const Fd& perch, const std::string& shown_id) {
    auto file = platform::open_private_file(perch, kShowingLock, platform::Access::ReadWrite);
    if (!file) return std::unexpected("cannot lock the inbox of " + shown_id + ": " + file.error());
    return file;
}
}  // namespace

std::expected<void, std::string> InboxClaim::lock_showing() {
    State& s = *state_;
    if (s.showing.valid()) return {};
    auto file = open_showing(s.perch, s.shown_id);
    if (!file) return std::unexpected(file.error());
    if (auto locked = platform::lock_waiting(*file, platform::LockKind::Exclusive); !locked) {
        return std::unexpected(platform::errno_text("cannot lock the inbox of " + s.shown_id, locked.error().code));
    }
    s.showing = std::move(*file);
    return {};
}

std::expected<bool, std::string> InboxClaim::try_lock_showing() {
    return lock_showing_within(std::chrono::milliseconds(0));
}

std::expected<bool, std::string> InboxClaim::lock_showing_within(std::chrono::milliseconds limit) {
    State& s = *state_;
    if (s.showing.valid()) return true;
    // The clock starts before the file is opened, so the opening counts against `limit` too.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto file = open_showing(s.perch, s.shown_id);
    if (!file) return std::unexpected(file.error());
    // A holder shows one batch, briefly.
    const auto locked = platform::lock_until(*file, platform::LockKind::Exclusive, deadline, std::chrono::milliseconds(10));
    if (!locked) {
        return std::unexpected(platform::errno_text("cannot lock the inbox of " + s.shown_id, locked.error().code));
    }
    // False is no error: the time ran out first, and the file opened here is let go on return.
    if (*locked) s.showing = std::move(*file);
    return *locked;
}

void InboxClaim::unlock_showing() { state_->showing.reset(); }

}  // namespace inbox
