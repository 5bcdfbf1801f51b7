#include "inbox/claim_dir.hpp"

// A claim directory is made, locked and then checked to still be the directory at its name,
// because a reader returning abandoned claims may take the lock of a directory made that
// instant (before its maker locked it) and remove it.

#include <chrono>
#include <optional>
#include <utility>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/lock.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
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

std::expected<ClaimDir, std::string> make_claim_dir(const Fd& inbox, std::string_view shown_id) {
    std::optional<platform::Error> failure;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = std::string(kClaimPrefix) + std::to_string(platform::self_pid()) + "-" + random_suffix();
        auto made = platform::make_private_directory(inbox, name);
        // Another reader may take a new claim directory for a dead reader's and remove it
        // before it is opened: a claim is then made again under another name.
        if (!made) {
            failure = std::move(made.error());
            continue;
        }
        Fd dir = std::move(*made);
        const auto locked = platform::try_lock(dir, platform::LockKind::Exclusive);
        if (!locked || !*locked) continue;  // being returned as abandoned
        const auto held = platform::info_of(dir);
        if (!held || held->links == 0) continue;
        if (!platform::still_at(dir, inbox, name)) continue;
        return ClaimDir{std::move(dir), name};
    }
    const std::string shown(shown_id);
    if (failure && failure->kind != platform::Fail::Exists) {
        return std::unexpected(platform::errno_text("cannot claim in the inbox of " + shown, failure->code));
    }
    return std::unexpected("cannot claim in the inbox of " + shown + ": no claim directory could be made");
}

// Only a directory whose lock we take is touched: its reader is gone (or it is a reader's
// brand-new directory, which that reader notices and replaces).
void return_abandoned(const Fd& inbox, const std::string& name) {
    auto opened = platform::open_directory_at(inbox, name);
    if (!opened) return;
    const Fd claim = std::move(*opened);
    const auto locked = platform::try_lock(claim, platform::LockKind::Exclusive);
    if (!locked || !*locked) return;  // its reader lives
    auto held = platform::list_names_at(claim, [](std::string_view entry) { return entry.ends_with(kMessageSuffix); });
    if (!held) return;  // best effort: the next reader tries again
    bool all_back = true;
    for (const std::string& message : *held) {
        if (!is_regular_at(claim, message) || !platform::rename_at(claim, message, inbox, message)) all_back = false;
    }
    // The messages must be back in the inbox on disk before their claim stops existing.
    if (!held->empty()) (void)platform::sync(inbox);  // best effort: a lost rename leaves them claimed, not lost
    if (all_back) (void)platform::remove_dir_at(inbox, name);  // best effort: fails while not empty
}

}  // namespace inbox
