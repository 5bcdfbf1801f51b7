#include "mirl/forget.hpp"

// A perch is forgotten in three steps: proven offline (no wrapper holds its lock, and the
// online rule says so), proven empty, then moved out of its id and removed. The last count and
// the move happen while the spool's writes are held, and an offline perch receives messages
// only through its spool: a send that stored before the hold is counted, and one that stores
// after finds its spool moved and reports no perch, so no message it acknowledged is removed.

#include <filesystem>
#include <system_error>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/lock.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "inbox/claim_dir.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using common::ForgetOutcome;
using common::ForgetStatus;

// What a perch is renamed to before it is removed: a dot name no command takes for an id.
constexpr std::string_view kForgottenPrefix = ".forgotten-";

bool is_message_name(std::string_view name) { return !name.starts_with('.') && name.ends_with(".msg"); }

// The messages in the perch's inbox: its finished files and those that readers have claimed
// (a reader that died leaves them to the next). A perch without an inbox holds none.
std::expected<std::uint64_t, std::string> inbox_messages(const platform::Handle& perch, const std::string& shown) {
    auto inbox = platform::open_directory_at(perch, "inbox");
    if (!inbox) {
        if (inbox.error().kind == platform::Fail::NotFound) return 0;
        return std::unexpected(platform::error_of("cannot open the inbox of " + shown, inbox.error().code).text);
    }
    const auto names = platform::list_names_at(*inbox, [](std::string_view) { return true; });
    if (!names) return std::unexpected(platform::error_of("cannot read the inbox of " + shown, names.error().code).text);
    std::uint64_t count = 0;
    for (const std::string& name : *names) {
        if (is_message_name(name)) ++count;
        if (!name.starts_with(inbox::kClaimPrefix)) continue;
        auto claim = platform::open_directory_at(*inbox, name);
        if (!claim) {
            if (claim.error().kind == platform::Fail::NotFound) continue;  // its reader finished meanwhile
            return std::unexpected(platform::error_of("cannot open a claim in the inbox of " + shown, claim.error().code).text);
        }
        const auto claimed = platform::list_names_at(*claim, is_message_name);
        if (!claimed) return std::unexpected(platform::error_of("cannot read the inbox of " + shown, claimed.error().code).text);
        count += claimed->size();
    }
    return count;
}

// A row that names an agent no longer running would only cost the next send a refused
// connection; the doctor prunes it too, so this is best effort.
void forget_dead_row(const std::string& id, const fs::path& mirlery) {
    if (!platform::entry_exists(common::registry::file(mirlery))) return;  // opening would make one
    const auto pid = common::registry::pid_of(id, mirlery);
    if (pid && !platform::pid_alive(*pid)) (void)common::registry::remove_if_pid(id, *pid, mirlery);
}

}  // namespace

std::expected<ForgetOutcome, std::string> forget_result(std::string_view id) {
    ForgetOutcome outcome{std::string(id), ForgetStatus::NoPerch, 0, 0};
    if (!common::is_perch_id(id)) return outcome;
    auto mirlery = common::open_mirlery();
    if (!mirlery) return std::unexpected(mirlery.error());
    const platform::Handle& dir = mirlery->dir;
    const std::string name(id);
    const std::string shown = common::printable(id);

    const auto entry = platform::info_at(dir, name);
    if (!entry) {
        if (entry.error().kind == platform::Fail::NotFound) return outcome;
        return std::unexpected(platform::error_of("cannot look at the perch " + shown, entry.error().code).text);
    }
    if (entry->kind == platform::Kind::Link) return std::unexpected("the perch " + shown + " is a link: it is not forgotten");
    if (entry->kind != platform::Kind::Directory) return outcome;  // a file of the mirlery, such as the registry
    auto perch = platform::open_directory_at(dir, name);
    if (!perch) {
        if (perch.error().kind == platform::Fail::NotFound) return outcome;
        return std::unexpected(platform::error_of("cannot open the perch " + shown, perch.error().code).text);
    }
    // A wrapper holds its perch locked from before its agent is announced until after it has
    // tidied up, and a ring its reply perch for its whole life: either is still running.
    const auto locked = platform::try_lock(*perch, platform::LockKind::Exclusive);
    if (!locked) return std::unexpected(platform::error_of("cannot lock the perch " + shown, locked.error().code).text);
    if (!*locked) {
        outcome.status = ForgetStatus::Online;
        return outcome;
    }
    const fs::path path = mirlery->path / common::utf8_path(name);
    if (!platform::still_at(*perch, dir, name)) {
        return std::unexpected("the perch " + shown + " was replaced while it was being forgotten");
    }
    if (common::perch_path_online(path)) {
        outcome.status = ForgetStatus::Online;
        return outcome;
    }

    const auto inbox = inbox_messages(*perch, shown);
    if (!inbox) return std::unexpected(inbox.error());
    outcome.inbox = *inbox;
    if (outcome.inbox > 0) {
        // Counted without making a spool where there is none: a refusal changes nothing.
        if (platform::entry_exists(path / "spool.db")) {
            const auto pending = common::spool::pending_count(name, mirlery->path, common::PerchRule::Existing);
            if (!pending) return std::unexpected(pending.error());
            outcome.spool = static_cast<std::uint64_t>(*pending);
        }
        outcome.status = ForgetStatus::HoldsMessages;
        return outcome;
    }

    std::string hidden;
    auto held = common::spool::holding_writes(
        name, mirlery->path, [&](std::int64_t pending) -> std::expected<void, std::string> {
            outcome.spool = static_cast<std::uint64_t>(pending);
            // Again with the writes held: a reader may have put claimed messages back meanwhile.
            const auto again = inbox_messages(*perch, shown);
            if (!again) return std::unexpected(again.error());
            outcome.inbox = *again;
            if (outcome.spool > 0 || outcome.inbox > 0) return {};
            const auto suffix = platform::random_hex(8);
            if (!suffix) return std::unexpected(platform::errno_text("cannot name the forgotten perch", suffix.error()));
            const std::string away = std::string(kForgottenPrefix) + *suffix;
            if (!platform::still_at(*perch, dir, name)) {
                return std::unexpected("the perch " + shown + " was replaced while it was being forgotten");
            }
            if (auto moved = platform::rename_at(dir, name, dir, away, platform::Replace::No); !moved) {
                return std::unexpected(
                    platform::error_of("cannot take the perch " + shown + " out of its id", moved.error().code).text);
            }
            hidden = away;
            return {};
        });
    if (!held) return std::unexpected(held.error());
    if (hidden.empty()) {
        outcome.status = ForgetStatus::HoldsMessages;
        return outcome;
    }
    outcome.status = ForgetStatus::Forgotten;
    forget_dead_row(name, mirlery->path);
    // info.json first: whatever of the tree will not go is then listed under no id.
    (void)platform::remove_regular_file(*perch, "info.json");  // the removal below tries again
    std::error_code ec;
    fs::remove_all(mirlery->path / hidden, ec);  // does not descend into links: they go as links
    if (ec) {
        return std::unexpected("forgot " + shown + ", but " + common::lossy_utf8((mirlery->path / hidden).string()) +
                               " could not be removed: " + ec.message());
    }
    return outcome;
}

}  // namespace mirl
