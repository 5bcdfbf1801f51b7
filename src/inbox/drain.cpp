#include "inbox/drain.hpp"

#include <span>
#include <vector>

#include "inbox/inbox_store.hpp"
#include "common/clock.hpp"
#include "common/message_log.hpp"
#include "common/private_files.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"

namespace inbox {

namespace {

// Rows stored in the inbox but still in the spool come back with the next drain, which a
// crash turns into duplicates once their files have been shown; removing rows in batches this
// small bounds that to one batch.
constexpr std::size_t kRemovalBatch = 64;

// Deletes the rows just stored and logs them; rows a failed removal leaves pending are stored,
// and logged, by the next drain.
std::expected<void, std::string> remove_stored(std::string_view id, std::span<const common::SpoolRow> rows,
                                               const std::filesystem::path& mirlery) {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const common::SpoolRow& row : rows) ids.push_back(row.id);
    if (auto removed = common::spool::remove_drained(id, ids, mirlery); !removed) return removed;
    for (const common::SpoolRow& row : rows) {
        common::log_message(common::LogEvent::Drained, row.from_id, id, row.body, row.body.size());
    }
    return {};
}

}  // namespace

std::expected<std::size_t, std::string> drain_spool(std::string_view id,
                                                    const std::filesystem::path& mirlery) {
    const std::filesystem::path perch = mirlery / std::filesystem::path(std::string(id));
    auto rows = common::spool::pending(id, mirlery);
    if (!rows) return std::unexpected(rows.error());
    const std::span<const common::SpoolRow> all(*rows);
    std::size_t stored = 0;      // rows whose files are in the inbox
    std::size_t removed = 0;     // of those, the rows deleted from the spool
    std::expected<void, std::string> written;
    for (const common::SpoolRow& row : all) {
        // The name is stored in the row before its file is written: a drain repeated after a
        // crash writes the same file again, never a second one.
        std::expected<std::string, std::string> name =
            row.inbox_name ? *row.inbox_name
                           : common::spool::name_for_inbox(id, row.id, spool_message_name(common::unix_now_nanos(), row.id), mirlery);
        if (!name) {
            written = std::unexpected(name.error());
            break;
        }
        written = store_message(perch, *name, common::frame_message(row.from_id, row.body));
        if (!written) break;  // the rows stored so far are still removed; the rest wait
        ++stored;
        if (stored - removed == kRemovalBatch) {
            if (auto done = remove_stored(id, all.subspan(removed, stored - removed), mirlery); !done) {
                return std::unexpected(done.error());
            }
            removed = stored;
        }
    }
    if (auto done = remove_stored(id, all.subspan(removed, stored - removed), mirlery); !done) {
        return std::unexpected(done.error());
    }
    if (!written) return std::unexpected(written.error());

    // A sender that queues after the count writes the marker again, and that write wakes the
    // next drain, so removing it here never strands a message.
    auto left = common::spool::pending_count(id, mirlery, common::PerchRule::Existing);
    if (left && *left == 0) {
        if (auto dir = common::open_directory(perch)) (void)common::remove_regular_file(dir->get(), ".has-messages");  // best effort: it only wakes us
    }
    return stored;
}

}  // namespace inbox
