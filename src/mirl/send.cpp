#include "mirl/send.hpp"

// `sent` promises that the agent has the message: only a listener's receipt, for a target
// that looked online, earns it.

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "common/delivery.hpp"
#include "platform/files.hpp"
#include "common/message_log.hpp"
#include "common/mirlery.hpp"
#include "platform/process.hpp"
#include "common/loopback.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "inbox/reply_perch.hpp"

namespace mirl {

using common::Delivery;
using inbox::answer_to_asker;
using inbox::is_stale_reply_perch;
using inbox::reply_asker;

namespace {

// Neither queued nor failed: a sender told either could be misled into losing the message or
// sending it twice.
std::string maybe_queued(std::string_view target) {
    return "cannot tell whether the message was queued for " + common::lossy_utf8(target) +
           ": the spool's flush failed after the message was written, so it may still arrive; sending it "
           "again may deliver it twice";
}

}  // namespace

std::optional<std::string> message_refusal(std::string_view from, std::string_view body) {
    // Stored as it is, such a text would be cut short or make every reader of the spool fail,
    // and on the wire it would reach the agent mangled.
    if (const auto fault = common::storage_fault(body)) return "the message " + std::string(*fault);
    if (const auto fault = common::storage_fault(from)) return "the sender id " + std::string(*fault);
    // The id becomes the reply-to line: a line feed in it would forge the line after, and the
    // receiving listener refuses every id an agent could not run under.
    if (!from.empty() && !common::is_agent_id(from)) return "the sender id is not a valid agent id";
    return std::nullopt;
}

std::expected<common::SendOutcome, std::string> send_result(std::string_view target,
                                                            std::string_view from,
                                                            std::string_view body) {
    using common::SendStatus;
    const auto outcome = [&](SendStatus status) {
        return common::SendOutcome{std::string(target), status, status == SendStatus::Queued};
    };
    if (auto refusal = message_refusal(from, body)) return std::unexpected(std::move(*refusal));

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
        if (!online && !platform::entry_exists(*asker_perch)) return outcome(SendStatus::NoPerch);
        if (message.empty()) return outcome(SendStatus::EmptyMessage);
        const auto delivered =
            common::deliver_at(*asker, *asker_perch, from, answer_to_asker(target, message), *mirlery);
        if (!delivered) return std::unexpected(delivered.error());
        if (*delivered == Delivery::NoPerch) return outcome(SendStatus::NoPerch);
        if (*delivered == Delivery::MaybeSpooled) return std::unexpected(maybe_queued(*asker));
        return outcome(online && *delivered == Delivery::Direct ? SendStatus::Sent : SendStatus::Queued);
    };
    if (asker && is_stale_reply_perch(*perch)) return to_asker();

    const bool online = common::perch_path_online(*perch);
    if (!online && !platform::entry_exists(*perch)) return asker ? to_asker() : outcome(SendStatus::NoPerch);
    if (message.empty()) return outcome(SendStatus::EmptyMessage);

    const auto delivered = common::deliver_at(target, *perch, from, message, *mirlery);
    if (!delivered) return std::unexpected(delivered.error());
    if (*delivered == Delivery::NoPerch) return asker ? to_asker() : outcome(SendStatus::NoPerch);
    if (*delivered == Delivery::MaybeSpooled) return std::unexpected(maybe_queued(target));
    return outcome(online && *delivered == Delivery::Direct ? SendStatus::Sent : SendStatus::Queued);
}

}  // namespace mirl
