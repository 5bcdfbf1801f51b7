#include "inbox/inbox_claim.hpp"

// Taking a batch of messages that fits a budget: InboxClaim::take_batch.

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/text.hpp"

namespace inbox {

std::expected<Batch, std::string> InboxClaim::take_batch(std::size_t budget, std::size_t per_message_overhead) {
    Batch batch;
    std::size_t used = 0;
    // One listing for the whole batch: what arrives meanwhile waits for the next one.
    auto names = waiting();
    if (!names) return std::unexpected(names.error());
    std::size_t at = 0;
    const auto fail = [&](std::string error) -> std::expected<Batch, std::string> {
        for (const BatchMessage& taken : batch.messages) (void)release(taken.claimed);  // best effort: the claim returns them otherwise
        return std::unexpected(std::move(error));
    };
    for (;;) {
        const bool first = batch.messages.empty();
        if (!first && used + per_message_overhead > budget) break;
        auto next = take_first_of(*names, at);
        if (!next) return fail(next.error());
        if (!*next) break;
        BatchMessage message{std::move(**next), "", false};
        const std::size_t room = budget - std::min(budget, used + per_message_overhead);
        bool overflow = message.claimed.text_bytes > room;
        if (!overflow || first) {
            auto read = read_text(message.claimed, room + 1, [&](std::string_view piece) {
                const std::size_t fits = room - message.text.size();
                if (piece.size() <= fits) {
                    message.text.append(piece);
                    return true;
                }
                message.text.append(common::utf8_cut(piece, fits));
                overflow = true;
                return false;
            });
            if (!read) {
                (void)release(message.claimed);  // best effort: the claim returns it otherwise
                return fail(read.error());
            }
        }
        if (overflow && !first) {
            if (auto back = release(message.claimed); !back) return fail(back.error());
            break;
        }
        message.cut = overflow;
        used += message.text.size() + per_message_overhead;
        batch.messages.push_back(std::move(message));
        if (overflow) break;
    }
    if (auto left = waiting()) batch.more_waiting = left->size();  // best effort: a count only
    return batch;
}

}  // namespace inbox
