/*
 * Sends a message and blocks until an answer or the deadline. The refusal, perch and blank-body
 * checks come first, so a message they stop returns before a reply perch exists. After that the
 * perch is opened, its id signs the message through send_result, and only a Sent status goes on to
 * wait.
 */
#include "mirl/ring.hpp"

#include <optional>
#include <string>
#include <utility>

#include "platform/files.hpp"
#include "common/mirlery.hpp"
#include "common/text.hpp"
#include "inbox/reply_perch.hpp"
#include "mirl/send.hpp"

namespace mirl {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::expected<common::RingOutcome, std::string> ring_result(std::string_view target, std::string_view from,
                                                            std::string_view body,
                                                            std::chrono::milliseconds timeout) {
    using common::RingStatus;
    const auto outcome = [&](RingStatus status, std::optional<std::string> reply = std::nullopt) {
        return common::RingOutcome{std::string(target), status, std::move(reply)};
    };
    // The rules of send, looked at before a reply perch is made for nothing.
    if (auto refusal = message_refusal(from, body)) return std::unexpected(std::move(*refusal));
    const auto mirlery = common::mirlery_dir();
    if (!mirlery) return std::unexpected(mirlery.error());
    const auto target_perch = common::perch_in(*mirlery, target);
    if (!target_perch) return outcome(RingStatus::NoPerch);
    if (!common::perch_path_online(*target_perch) && !platform::entry_exists(*target_perch)) {
        return outcome(RingStatus::NoPerch);
    }
    // Tested after the perch, in send_result's order: a blank body to an unknown target gives
    // NoPerch, not EmptyMessage.
    if (common::trim_white_space(body).empty()) return outcome(RingStatus::EmptyMessage);

    // Taken before the perch is opened and the message sent, so both use up the timeout: if they
    // take 2 s of 60, the wait has 58 left.
    const auto deadline = Clock::now() + timeout;
    auto perch = inbox::ReplyPerch::open(from);
    if (!perch) return std::unexpected(perch.error());
    const auto sent = send_result(target, (*perch)->id(), body);
    if (!sent) return std::unexpected(sent.error());
    // The target can change after the checks above, so NoPerch is still possible here.
    switch (sent->status) {
        case common::SendStatus::NoPerch: return outcome(RingStatus::NoPerch);
        case common::SendStatus::EmptyMessage: return outcome(RingStatus::EmptyMessage);
        case common::SendStatus::Queued: return outcome(RingStatus::Queued);
        case common::SendStatus::Sent: break;
    }
    auto answer = (*perch)->wait(deadline);
    // When the wait ends empty, a text that close hands back still counts as the reply; Sent needs
    // both to be empty.
    if (!answer) answer = (*perch)->close();
    if (!answer) return outcome(RingStatus::Sent);
    return outcome(RingStatus::SentAndReplied, std::move(answer));
}

}  // namespace mirl
