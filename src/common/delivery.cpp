#include "common/delivery.hpp"

// A message first tries the target's registered listener and otherwise waits in the target's
// spool. What a delivery must never do is claim success for a message that took neither road,
// so a spool that cannot be written is the one failure reported, nor store a message twice,
// so an insert whose outcome cannot be known is never tried again.

#include <chrono>
#include <thread>

#include "platform/files.hpp"
#include "common/message_log.hpp"
#include "common/mirlery.hpp"
#include "platform/process.hpp"
#include "common/loopback.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"

namespace common {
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
    const auto pid = registry::pid_of(target, mirlery);
    if (!pid || platform::pid_alive(*pid)) return;
    // A row that survives is only retried by the next send; the message is spooled anyway.
    static_cast<void>(registry::remove(target, mirlery));
}

// Direct delivery for an id already checked.
bool deliver_to_listener(std::string_view target, std::string_view from, std::string_view text,
                         const std::filesystem::path& mirlery) {
    const auto address_text = registry::address_of(target, mirlery);
    if (!address_text) return false;
    // Host names are never looked up, so an unusable address is left for its owner to fix.
    // A message never leaves this machine: any address off the loopback counts as unusable.
    const auto address = parse_socket_address(*address_text);
    if (!address || !is_loopback(*address)) return false;
    const auto connection = connect_with_timeout(*address, kConnectTimeout);
    if (!connection) {
        forget_if_dead(target, mirlery);
        return false;
    }
    // The connection closes when it goes out of scope, whatever the write did. A written
    // record counts only once the agent has closed its side after taking it: bytes the
    // kernel accepted or acknowledged may sit unread in a frozen agent for ever, and a
    // listener that hangs up unread would lose them. Anything short of that close queues
    // the message; a listener that took it and then misbehaved gets it twice, never zero times.
    const bool delivered = write_framed_message(*connection, from, text).has_value() &&
                           await_receipt(*connection, kReceiptTimeout).has_value();
    if (!delivered) abort_connection(*connection);
    return delivered;
}

}  // namespace

std::expected<Delivery, std::string> deliver_at(std::string_view target, const std::filesystem::path& perch,
                                                     std::string_view from, std::string_view text,
                                                     const std::filesystem::path& mirlery) {
    if (deliver_to_listener(target, from, text, mirlery)) return Delivery::Direct;
    // The receiver may hold part of a record whose write failed; queuing it as well is the
    // only way to be sure it arrives. A perch removed since the send began (a stop racing
    // it) is not made again for a spool that nobody would ever read.
    for (int attempt = 1;; ++attempt) {
        auto queued =
            spool::enqueue(target, from, text, mirlery, PerchRule::Existing);
        if (queued) {
            log_message(LogEvent::Queued, from, target, text, text.size());
            return Delivery::Spooled;
        }
        if (!platform::entry_exists(perch)) return Delivery::NoPerch;
        // Trying again could only store it twice.
        if (queued.error().maybe_stored) return Delivery::MaybeSpooled;
        if (attempt == kEnqueueAttempts) {
            return std::unexpected("Failed to queue message: " + queued.error().cause);
        }
        // A stop removing the perch pulls SQLite's files from under the insert before the
        // directory itself goes, so the failure shows first. This insert stored nothing:
        // looking again a moment later tells that race from a spool that is really broken.
        std::this_thread::sleep_for(kEnqueueRetryGap);
    }
}


bool deliver_direct(std::string_view target, std::string_view from, std::string_view text,
                    const std::filesystem::path& mirlery) {
    // Registry ids are perch ids; anything else cannot be registered and must not even
    // create the registry file.
    if (!is_perch_id(target)) return false;
    return deliver_to_listener(target, from, text, mirlery);
}

std::expected<Delivery, std::string> deliver(std::string_view target, std::string_view from,
                                             std::string_view text) {
    // Checked before the mirlery is even created: such an id names no perch to deliver to.
    if (!is_perch_id(target)) return std::unexpected("invalid perch id");
    const auto mirlery = mirlery_dir();
    if (!mirlery) return std::unexpected(mirlery.error());
    return deliver_at(target, *mirlery / std::string(target), from, text, *mirlery);
}

}  // namespace common
