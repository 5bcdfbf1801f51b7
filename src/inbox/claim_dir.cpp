#include "inbox/claim_dir.hpp"

// A claim directory is made, locked and then checked to still be the directory at its name,
// because a reader returning abandoned claims may take the lock of a directory made that
// instant (before its maker locked it) and remove it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/private_files.hpp"
#include "platform/random.hpp"
#include "inbox/message_file.hpp"

namespace inbox {
namespace {

using Fd = platform::Handle;

std::string random_suffix() {
    if (auto hex = platform::random_hex(8)) return std::move(*hex);
    // Only a broken getrandom gets here: the name already holds our pid, and a taken name is tried again.
    return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

std::expected<ClaimDir, std::string> make_claim_dir(int inbox, std::string_view shown_id) {
    int failure = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = std::string(kClaimPrefix) + std::to_string(::getpid()) + "-" + random_suffix();
        auto made = platform::make_private_directory(inbox, name);
        // Another reader may take a new claim directory for a dead reader's and remove it
        // before it is opened: a claim is then made again under another name.
        if (!made) {
            failure = made.error();
            continue;
        }
        Fd dir = std::move(*made);
        if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;  // being returned as abandoned
        struct stat held {}, named {};
        if (::fstat(dir.get(), &held) != 0 || held.st_nlink == 0) continue;
        if (::fstatat(inbox, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !platform::same_entry(named, held)) {
            continue;
        }
        return ClaimDir{std::move(dir), name};
    }
    const std::string shown(shown_id);
    if (failure != 0 && failure != EEXIST) {
        return std::unexpected(platform::errno_text("cannot claim in the inbox of " + shown, failure));
    }
    return std::unexpected("cannot claim in the inbox of " + shown + ": no claim directory could be made");
}

// Only a directory whose lock we take is touched: its reader is gone (or it is a reader's
// brand-new directory, which that reader notices and replaces).
void return_abandoned(int inbox, const std::string& name) {
    auto opened = platform::open_directory_at(inbox, name.c_str());
    if (!opened) return;
    const Fd claim = std::move(*opened);
    if (::flock(claim.get(), LOCK_EX | LOCK_NB) != 0) return;  // its reader lives
    auto held = platform::list_names_at(claim.get(), [](std::string_view entry) { return entry.ends_with(kMessageSuffix); });
    if (!held) return;  // best effort: the next reader tries again
    bool all_back = true;
    for (const std::string& message : *held) {
        if (!is_regular_at(claim.get(), message) ||
            ::renameat(claim.get(), message.c_str(), inbox, message.c_str()) != 0) {
            all_back = false;
        }
    }
    // The messages must be back in the inbox on disk before their claim stops existing.
    if (!held->empty()) (void)::fsync(inbox);  // best effort: a lost rename leaves them claimed, not lost
    if (all_back) (void)::unlinkat(inbox, name.c_str(), AT_REMOVEDIR);  // best effort: fails while not empty
}

}  // namespace inbox
