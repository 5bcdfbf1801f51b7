#include "mirl/send.hpp"

// A message first tries the target's registered listener and otherwise waits in the target's
// spool. `sent` promises that the agent has the message: only a listener's receipt, for a
// target that looked online, earns it. What a send must never do is claim success for a
// message that took neither road, so a spool that cannot be written is the one delivery
// failure reported.

#include <chrono>
#include <optional>
#include <thread>

#include "common/files.hpp"
#include "common/message_log.hpp"
#include "common/mirlery.hpp"
#include "common/process.hpp"
#include "common/loopback.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "mirl/ring.hpp"

namespace mirl {
namespace {

// Bounds how long a send hangs on an agent that is registered but no longer listening.
constexpr std::chrono::milliseconds kConnectTimeout{2000};
// Bounds the wait for a listener to close its side after our side of the connection ended.
constexpr std::chrono::milliseconds kReceiptTimeout{2000};
// A spool that still fails after this many tries, its perch still there, is reported broken.
constexpr int kEnqueueAttempts = 3;
constexpr std::chrono::milliseconds kEnqueueRetryGap{50};

// A registered agent whose port refuses us and whose process is gone will never listen
// again; dropping its row spares every later send the connection attempt.
void forget_if_dead(std::string_view target, const std::filesystem::path& mirlery) {
    const auto pid = common::registry::pid_of(target, mirlery);
    if (!pid || common::pid_alive(*pid)) return;
    // A row that survives is only retried by the next send; the message is spooled anyway.
    static_cast<void>(common::registry::remove(target, mirlery));
}

// Direct delivery for an id already checked.
bool deliver_to_listener(std::string_view target, std::string_view from, std::string_view text,
                         const std::filesystem::path& mirlery) {
    const auto address_text = common::registry::address_of(target, mirlery);
    if (!address_text) return false;
    // Host names are never looked up, so an unusable address is left for its owner to fix.
    // A message never leaves this machine: any address off the loopback counts as unusable.
    const auto address = common::parse_socket_address(*address_text);
    if (!address || !common::is_loopback(*address)) return false;
    const auto connection = common::connect_with_timeout(*address, kConnectTimeout);
    if (!connection) {
        forget_if_dead(target, mirlery);
        return false;
    }
    // The connection closes when it goes out of scope, whatever the write did. A written
    // record counts only once the agent has closed its side after taking it: bytes the
    // kernel accepted or acknowledged may sit unread in a frozen agent for ever, and a
    // listener that hangs up unread would lose them. Anything short of that close queues
    // the message; a listener that took it and then misbehaved gets it twice, never zero times.
    const bool delivered = common::write_framed_message(*connection, from, text).has_value() &&
                           common::await_receipt(*connection, kReceiptTimeout).has_value();
    if (!delivered) common::abort_connection(*connection);
    return delivered;
}

// deliver's contract, for an id already checked, its perch, and the mirlery it was resolved in.
std::expected<Delivery, std::string> deliver_checked(std::string_view target,
                                                     const std::filesystem::path& perch,
                                                     std::string_view from, std::string_view text,
                                                     const std::filesystem::path& mirlery) {
    if (deliver_to_listener(target, from, text, mirlery)) return Delivery::Direct;
    // The receiver may hold part of a record whose write failed; queuing it as well is the
    // only way to be sure it arrives. A perch removed since the send began (a stop racing
    // it) is not made again for a spool that nobody would ever read.
    for (int attempt = 1;; ++attempt) {
        auto queued =
            common::spool::enqueue(target, from, text, mirlery, common::PerchRule::Existing);
        if (queued) {
            common::log_message(common::LogEvent::Queued, from, target, text, text.size());
            return Delivery::Spooled;
        }
        if (!common::entry_exists(perch)) return Delivery::NoPerch;
        if (attempt == kEnqueueAttempts) {
            return std::unexpected("Failed to queue message: " + queued.error());
        }
        // A stop removing the perch pulls SQLite's files from under the insert before the
        // directory itself goes, so the failure shows first. A failed insert stored nothing:
        // looking again a moment later tells that race from a spool that is really broken.
        std::this_thread::sleep_for(kEnqueueRetryGap);
    }
}

}  // namespace

bool deliver_direct(std::string_view target, std::string_view from, std::string_view text,
                    const std::filesystem::path& mirlery) {
    // Registry ids are perch ids; anything else cannot be registered and must not even
    // create the registry file.
    if (!common::is_perch_id(target)) return false;
    return deliver_to_listener(target, from, text, mirlery);
}

std::expected<Delivery, std::string> deliver(std::string_view target, std::string_view from,
                                             std::string_view text) {
    // Checked before the mirlery is even created: such an id names no perch to deliver to.
    if (!common::is_perch_id(target)) return std::unexpected("invalid perch id");
    const auto mirlery = common::mirlery_dir();
    if (!mirlery) return std::unexpected(mirlery.error());
    return deliver_checked(target, *mirlery / std::string(target), from, text, *mirlery);
}

std::expected<common::SendOutcome, std::string> send_result(std::string_view target,
                                                            std::string_view from,
                                                            std::string_view body) {
    using common::SendStatus;
    const auto outcome = [&](SendStatus status) {
        return common::SendOutcome{std::string(target), status, status == SendStatus::Queued};
    };
    // Refused before anything is looked at: stored as it is, such a text would be cut short or
    // make every reader of the spool fail, and on the wire it would reach the agent mangled.
    if (const auto fault = common::storage_fault(body)) {
        return std::unexpected("the message " + std::string(*fault));
    }
    if (const auto fault = common::storage_fault(from)) {
        return std::unexpected("the sender id " + std::string(*fault));
    }
    // The id becomes the reply-to line: a line feed in it would forge the line after, and the
    // receiving listener refuses every id an agent could not run under.
    if (!from.empty() && !common::is_agent_id(from)) {
        return std::unexpected("the sender id is not a valid agent id");
    }

    // The mirlery is resolved and the id checked here once; everything below takes both as given.
    const auto mirlery = common::mirlery_dir();
    if (!mirlery) return std::unexpected(mirlery.error());
    const auto perch = common::perch_in(*mirlery, target);
    // A refused id names no perch: it has no marker, so nothing under it is online either.
    if (!perch) return outcome(SendStatus::NoPerch);
    const std::string_view message = common::trim_white_space(body);

    // An answer to a ring outlives the ring's perch: once that is gone (the ring ended, or was
    // killed and its perch is being taken away), it goes to the asker, marked as that ring's.
    const auto asker = reply_asker(target);
    const auto to_asker = [&]() -> std::expected<common::SendOutcome, std::string> {
        const auto asker_perch = asker->empty() ? std::nullopt : common::perch_in(*mirlery, *asker);
        if (!asker_perch) return outcome(SendStatus::NoPerch);
        const bool online = common::perch_path_online(*asker_perch);
        if (!online && !common::entry_exists(*asker_perch)) return outcome(SendStatus::NoPerch);
        if (message.empty()) return outcome(SendStatus::EmptyMessage);
        const auto delivered =
            deliver_checked(*asker, *asker_perch, from, answer_to_asker(target, message), *mirlery);
        if (!delivered) return std::unexpected(delivered.error());
        if (*delivered == Delivery::NoPerch) return outcome(SendStatus::NoPerch);
        return outcome(online && *delivered == Delivery::Direct ? SendStatus::Sent : SendStatus::Queued);
    };
    if (asker && is_stale_reply_perch(*perch)) return to_asker();

    const bool online = common::perch_path_online(*perch);
    if (!online && !common::entry_exists(*perch)) return asker ? to_asker() : outcome(SendStatus::NoPerch);
    if (message.empty()) return outcome(SendStatus::EmptyMessage);

    const auto delivered = deliver_checked(target, *perch, from, message, *mirlery);
    if (!delivered) return std::unexpected(delivered.error());
    if (*delivered == Delivery::NoPerch) return asker ? to_asker() : outcome(SendStatus::NoPerch);
    return outcome(online && *delivered == Delivery::Direct ? SendStatus::Sent : SendStatus::Queued);
}

}  // namespace mirl
