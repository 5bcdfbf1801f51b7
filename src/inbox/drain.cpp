#include "inbox/drain.hpp"

#include <vector>

#include "common/clock.hpp"
#include "common/message_log.hpp"
#include "platform/private_files.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"

namespace inbox {

namespace {

using Clock = std::chrono::steady_clock;

// Deletes the rows just stored and logs them; rows a failed removal leaves pending are stored,
// and logged, by the next drain.
std::expected<void, std::string> remove_stored(std::string_view id, const std::vector<common::SpoolRow>& rows,
                                               const std::filesystem::path& mirlery) {
    if (rows.empty()) return {};
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const common::SpoolRow& row : rows) ids.push_back(row.id);
    if (auto removed = common::spool::remove_drained(id, ids, mirlery); !removed) return removed;
    std::vector<common::LoggedMessage> lines;
    lines.reserve(rows.size());
    for (const common::SpoolRow& row : rows) {
        lines.push_back({common::LogEvent::Drained, row.from_id, id, row.body, row.body.size()});
    }
    common::log_messages(lines);
    return {};
}

}  // namespace

std::expected<DrainSlice, std::string> drain_slice(std::string_view id, const std::filesystem::path& mirlery,
                                                   GroupFlush& flushes, const DrainLimits& limits) {
    const auto began = Clock::now();
    const std::filesystem::path perch = mirlery / std::filesystem::path(std::string(id));
    // Every row of the slice is named before any file is written, in one commit: a drain
    // repeated after a crash writes the same files again, never second ones.
    const std::uint64_t first_drain = common::unix_now_nanos();
    auto rows = common::spool::take_for_inbox(id, mirlery, {limits.rows, limits.bytes}, [&](std::int64_t row) {
        return spool_message_name(first_drain, row);
    });
    if (!rows) return std::unexpected(rows.error());
    std::size_t bytes = 0;
    for (const common::SpoolRow& row : *rows) bytes += row.from_id.size() + row.body.size();
    DrainSlice slice;
    slice.more = rows->size() >= limits.rows || bytes >= limits.bytes;

    std::vector<common::SpoolRow> stored;
    std::expected<void, std::string> written;
    if (!rows->empty()) {
        auto inbox = open_inbox(perch);
        if (!inbox) return std::unexpected(inbox.error());
        for (common::SpoolRow& row : *rows) {
            if (!stored.empty() && Clock::now() - began >= limits.time) {
                slice.more = true;
                break;
            }
            written = place_message(*inbox, *row.inbox_name, common::frame_message(row.from_id, row.body));
            if (!written) break;  // the rows placed so far are still stored and removed; the rest wait
            stored.push_back(std::move(row));
        }
        // Placed files are visible at once but stored only with this flush; until it succeeds
        // their rows stay, to be placed again under the same names.
        if (!stored.empty() && !flushes.flush(*inbox)) {
            return std::unexpected("cannot flush the inbox of " + perch.string());
        }
    }
    if (auto removed = remove_stored(id, stored, mirlery); !removed) return std::unexpected(removed.error());
    if (!written) return std::unexpected(written.error());
    slice.moved = stored.size();
    if (slice.more) return slice;

    // A sender that queues after the count writes the marker again, and that write wakes the
    // next drain, so removing it here never strands a message.
    auto left = common::spool::pending_count(id, mirlery, common::PerchRule::Existing);
    if (left && *left == 0) {
        if (auto dir = platform::open_directory(perch)) (void)platform::remove_regular_file(*dir, ".has-messages");  // best effort: it only wakes us
    }
    return slice;
}

std::expected<std::size_t, std::string> drain_spool(std::string_view id, const std::filesystem::path& mirlery) {
    GroupFlush flushes;
    std::size_t moved = 0;
    for (;;) {
        auto slice = drain_slice(id, mirlery, flushes);
        if (!slice) return std::unexpected(slice.error());
        moved += slice->moved;
        if (!slice->more) return moved;
    }
}

}  // namespace inbox
