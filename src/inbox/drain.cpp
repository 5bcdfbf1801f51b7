#include "inbox/drain.hpp"

#include <vector>

#include "inbox/inbox_store.hpp"
#include "common/clock.hpp"
#include "common/message_log.hpp"
#include "common/private_files.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"

namespace inbox {

std::expected<std::size_t, std::string> drain_spool(std::string_view id,
                                                    const std::filesystem::path& mirlery) {
    const std::filesystem::path perch = mirlery / std::filesystem::path(std::string(id));
    auto rows = common::spool::pending(id, mirlery);
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::int64_t> stored;
    std::expected<void, std::string> written;
    for (const common::SpoolRow& row : *rows) {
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
        stored.push_back(row.id);
    }
    if (auto removed = common::spool::remove_drained(id, stored, mirlery); !removed) {
        return std::unexpected(removed.error());
    }
    // Logged only once removed: rows a failed removal leaves pending are stored, and logged, by the next drain.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const common::SpoolRow& row = (*rows)[i];
        common::log_message(common::LogEvent::Drained, row.from_id, id, row.body, row.body.size());
    }
    if (!written) return std::unexpected(written.error());

    // A sender that queues after the count writes the marker again, and that write wakes the
    // next drain, so removing it here never strands a message.
    auto left = common::spool::pending_count(id, mirlery, common::PerchRule::Existing);
    if (left && *left == 0) {
        if (auto dir = common::open_directory(perch)) (void)common::remove_regular_file(dir->get(), ".has-messages");  // best effort: it only wakes us
    }
    return stored.size();
}

}  // namespace inbox
