#include "common/spool.hpp"

#include <unistd.h>

#include <system_error>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/mirlery.hpp"

namespace fs = std::filesystem;

namespace common {
namespace {

// Runs a statement that yields one integer row and returns that integer.
std::expected<std::int64_t, std::string> single_int(Stmt& stmt) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected("query returned no row");
    auto value = stmt.column_int(0);
    if (!value) return std::unexpected("query returned a value that is not an integer");
    return *value;
}

std::expected<std::int64_t, std::string> query_int(sqlite3* db, std::string_view sql) {
    auto stmt = prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    return single_int(*stmt);
}

// Nothing reads the marker back and the insert it announces is already committed, so a
// marker that cannot be written must not turn a stored message into a failure.
void touch_marker(const fs::path& perch) {
    (void)write_empty_file(perch / ".has-messages");
}

constexpr const char* kPerchRemoved = "the perch was removed";

std::expected<Db, std::string> open_spool(const fs::path& perch, PerchRule rule) {
    if (!entry_exists(perch)) {
        if (rule == PerchRule::Existing) return std::unexpected(kPerchRemoved);
        const std::error_code ec = create_private_dirs(perch);
        // Another process may create the perch at the same moment; that is success.
        if (ec && !entry_exists(perch)) return std::unexpected(ec.message());
    }
    // SQLite creates only the file: a perch directory removed since the test above stays away.
    auto db = open_shared(perch / "spool.db");
    if (!db) return db;
    if (auto ok = exec(db->get(), kSpoolSchema); !ok) return std::unexpected(ok.error());
    for (const char* upgrade : kSpoolUpgrades) (void)exec(db->get(), upgrade);
    return db;
}

// Closes the connection. Under PerchRule::Existing it fails when the spool file it worked on
// is no longer the one at its name, that is when the perch was removed meanwhile: a row stored
// there is gone with it.
std::expected<void, std::string> close_spool(Db db, const fs::path& perch, PerchRule rule) {
    int moved = 0;
    if (rule == PerchRule::Existing &&
        sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
        moved = 0;
    }
    db.reset();
    if (rule == PerchRule::Create) return {};
    std::error_code ec;
    const bool spool_gone = !fs::exists(fs::symlink_status(perch / "spool.db", ec));
    if (moved == 0 && !spool_gone) return {};
    if (spool_gone) {
        // SQLite leaves the log and shared-memory files of a database removed under it in
        // place; they alone would keep a removed perch directory alive. Each step is best
        // effort, and rmdir takes the directory only when nothing else is in it.
        (void)remove_file(perch / "spool.db-wal");
        (void)remove_file(perch / "spool.db-shm");
        (void)::rmdir(perch.c_str());
    }
    return std::unexpected(kPerchRemoved);
}

std::expected<std::int64_t, std::string> count_pending(sqlite3* db) {
    auto now = unix_now_secs();
    if (!now) return std::unexpected(now.error());
    auto stmt = prepare(db, "SELECT COUNT(*) FROM messages" + std::string(kPendingWhere));
    if (!stmt) return std::unexpected(stmt.error());
    if (auto ok = stmt->bind_int(1, *now); !ok) return std::unexpected(ok.error());
    return single_int(*stmt);
}

std::expected<void, std::string> insert_message(sqlite3* db, std::string_view from_id,
                                                std::string_view body) {
    auto now = unix_now_secs();
    if (!now) return std::unexpected(now.error());
    auto stmt = prepare(db,
                        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                        "VALUES (?1, ?2, ?3, ?4, 0)");
    if (!stmt) return std::unexpected(stmt.error());
    for (auto ok : {stmt->bind_text(1, from_id), stmt->bind_text(2, body), stmt->bind_int(3, *now),
                    stmt->bind_int(4, 0)}) {
        if (!ok) return std::unexpected(ok.error());
    }
    if (auto done = stmt->step(); !done) return std::unexpected(done.error());
    return {};
}

// The id becomes a directory name, so anything but a single child name is refused before a
// path is ever built from it.
std::expected<fs::path, std::string> perch_of(std::string_view id, const fs::path& mirlery) {
    auto perch = perch_in(mirlery, id);
    if (!perch) return std::unexpected("invalid perch id");
    return std::move(*perch);
}

}  // namespace

namespace spool {

std::expected<Db, std::string> open(std::string_view id, const fs::path& mirlery) {
    const auto perch = perch_of(id, mirlery);
    if (!perch) return std::unexpected(perch.error());
    return open_spool(*perch, PerchRule::Create);
}

std::expected<std::int64_t, std::string> pending_count(std::string_view id,
                                                              const fs::path& mirlery,
                                                              PerchRule rule) {
    const auto found = perch_of(id, mirlery);
    if (!found) return std::unexpected(found.error());
    const fs::path& perch = *found;
    auto db = open_spool(perch, rule);
    if (!db) return std::unexpected(db.error());
    auto count = count_pending(db->get());
    if (auto closed = close_spool(std::move(*db), perch, rule); !closed) {
        return std::unexpected(closed.error());
    }
    return count;
}

std::expected<std::vector<SpoolRow>, std::string> pending(std::string_view id,
                                                                 const fs::path& mirlery) {
    const auto found = perch_of(id, mirlery);
    if (!found) return std::unexpected(found.error());
    const fs::path& perch = *found;
    auto db = open_spool(perch, PerchRule::Existing);
    if (!db) return std::unexpected(db.error());
    auto now = unix_now_secs();
    if (!now) return std::unexpected(now.error());
    auto stmt = prepare(db->get(), "SELECT id, from_id, body, created_at FROM messages" +
                                       std::string(kPendingWhere) + " ORDER BY id");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto ok = stmt->bind_int(1, *now); !ok) return std::unexpected(ok.error());
    std::vector<SpoolRow> rows;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto row_id = stmt->column_int(0);
        auto from_id = stmt->column_text(1);
        auto body = stmt->column_text(2);
        auto created_at = stmt->column_int(3);
        if (!row_id || !from_id || !body || !created_at) continue;
        rows.push_back({*row_id, std::move(*from_id), std::move(*body), *created_at});
    }
    stmt = Stmt();
    if (auto closed = close_spool(std::move(*db), perch, PerchRule::Existing); !closed) {
        return std::unexpected(closed.error());
    }
    return rows;
}

std::expected<void, std::string> mark_delivered(std::string_view id,
                                                       const std::vector<std::int64_t>& row_ids,
                                                       const fs::path& mirlery) {
    if (row_ids.empty()) return {};
    const auto found = perch_of(id, mirlery);
    if (!found) return std::unexpected(found.error());
    const fs::path& perch = *found;
    auto db = open_spool(perch, PerchRule::Existing);
    if (!db) return std::unexpected(db.error());
    // IMMEDIATE takes the write lock up front (waiting out the busy time-out), so the updates
    // below never fail half way for want of it.
    if (auto ok = exec(db->get(), "BEGIN IMMEDIATE"); !ok) return ok;
    auto update = [&]() -> std::expected<void, std::string> {
        auto stmt = prepare(db->get(), "UPDATE messages SET delivered = 1 WHERE id = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        for (std::int64_t row_id : row_ids) {
            if (auto ok = stmt->bind_int(1, row_id); !ok) return ok;
            if (auto done = stmt->step(); !done) return std::unexpected(done.error());
            if (sqlite3_reset(stmt->get()) != SQLITE_OK) return std::unexpected(sqlite3_errmsg(db->get()));
        }
        return {};
    }();
    if (!update) {
        (void)exec(db->get(), "ROLLBACK");  // the error above is the one worth reporting
        return update;
    }
    if (auto committed = exec(db->get(), "COMMIT"); !committed) return committed;
    return close_spool(std::move(*db), perch, PerchRule::Existing);
}

std::expected<void, std::string> enqueue(std::string_view id, std::string_view from_id,
                                                std::string_view body, const fs::path& mirlery,
                                                PerchRule rule) {
    const auto found = perch_of(id, mirlery);
    if (!found) return std::unexpected(found.error());
    const fs::path& perch = *found;
    auto db = open_spool(perch, rule);
    if (!db) return std::unexpected(db.error());
    if (auto inserted = insert_message(db->get(), from_id, body); !inserted) return inserted;
    if (auto closed = close_spool(std::move(*db), perch, rule); !closed) return closed;
    touch_marker(perch);
    return {};
}

std::expected<SpoolTotals, std::string> totals(std::string_view id, const fs::path& mirlery) {
    auto db = open(id, mirlery);
    if (!db) return std::unexpected(db.error());
    auto count = query_int(db->get(), "SELECT COUNT(*) FROM messages");
    if (!count) return std::unexpected(count.error());
    auto length = query_int(db->get(), "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages");
    if (!length) return std::unexpected(length.error());
    return SpoolTotals{.rows = *count, .body_chars = *length};
}

}  // namespace spool
}  // namespace common
