#include "inbox/inbox_claim.hpp"

// The perch-wide showing lock: InboxClaim::lock_showing and its kin.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "common/errors.hpp"
#include "common/private_files.hpp"
#include "inbox/claim_state.hpp"

namespace inbox {
namespace {

constexpr std::string_view kShowingLock = ".inbox-showing.lock";

std::expected<Fd, std::string> open_showing(int perch, const std::string& shown_id) {
    auto file = common::open_private_file(perch, kShowingLock, O_RDWR);
    if (!file) return std::unexpected("cannot lock the inbox of " + shown_id + ": " + file.error());
    return file;
}
}  // namespace

std::expected<void, std::string> InboxClaim::lock_showing() {
    State& s = *state_;
    if (s.showing.valid()) return {};
    auto file = open_showing(s.perch.get(), s.shown_id);
    if (!file) return std::unexpected(file.error());
    while (::flock(file->get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(common::errno_text("cannot lock the inbox of " + s.shown_id, errno));
    }
    s.showing = std::move(*file);
    return {};
}

std::expected<bool, std::string> InboxClaim::try_lock_showing() {
    State& s = *state_;
    if (s.showing.valid()) return true;
    auto file = open_showing(s.perch.get(), s.shown_id);
    if (!file) return std::unexpected(file.error());
    if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        return std::unexpected(common::errno_text("cannot lock the inbox of " + s.shown_id, errno));
    }
    s.showing = std::move(*file);
    return true;
}

std::expected<bool, std::string> InboxClaim::lock_showing_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto locked = try_lock_showing();
        if (!locked || *locked || std::chrono::steady_clock::now() >= deadline) return locked;
        ::usleep(10'000);  // flock has no timed form; a holder shows one batch, briefly
    }
}

void InboxClaim::unlock_showing() { state_->showing.reset(); }

}  // namespace inbox
