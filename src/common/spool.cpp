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

// The pending rule, shared by the count and the drain so that they can never disagree:
// undelivered, and either without expiry or not past it (?1 is now).
constexpr std::string_view kPendingWhere =
    " WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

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

// Runs `per_row` (?1 the row id) for every row, then `after` unless empty, in one
// transaction: all of it or, on failure, none. Never brings back a perch that is gone.
std::expected<void, std::string> change_rows(std::string_view id, const std::vector<std::int64_t>& row_ids,
                                             const fs::path& mirlery, std::string_view per_row,
                                             std::string_view after) {
    if (row_ids.empty()) return {};
    const auto found = perch_of(id, mirlery);
    if (!found) return std::unexpected(found.error());
    const fs::path& perch = *found;
    auto db = open_spool(perch, PerchRule::Existing);
    if (!db) return std::unexpected(db.error());
    // IMMEDIATE takes the write lock up front (waiting out the busy time-out), so the changes
    // below never fail half way for want of it.
    if (auto ok = exec(db->get(), "BEGIN IMMEDIATE"); !ok) return ok;
    auto changed = [&]() -> std::expected<void, std::string> {
        auto stmt = prepare(db->get(), per_row);
        if (!stmt) return std::unexpected(stmt.error());
        for (std::int64_t row_id : row_ids) {
            if (auto ok = stmt->bind_int(1, row_id); !ok) return ok;
            if (auto done = stmt->step(); !done) return std::unexpected(done.error());
            if (sqlite3_reset(stmt->get()) != SQLITE_OK) return std::unexpected(sqlite3_errmsg(db->get()));
        }
        if (!after.empty()) return exec(db->get(), std::string(after).c_str());
        return {};
    }();
    if (!changed) {
        (void)exec(db->get(), "ROLLBACK");  // the error above is the one worth reporting
        return changed;
    }
    if (auto committed = exec(db->get(), "COMMIT"); !committed) return committed;
    return close_spool(std::move(*db), perch, PerchRule::Existing);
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
    auto stmt = prepare(db->get(), "SELECT id, from_id, body, created_at, inbox_name FROM messages" +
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
        // NULL until the first drain; a name that is not text counts as none.
        auto inbox_name = stmt->column_text(4);
        rows.push_back({*row_id, std::move(*from_id), std::move(*body), *created_at, std::move(inbox_name)});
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
    return change_rows(id, row_ids, mirlery, "UPDATE messages SET delivered = 1 WHERE id = ?1", "");
}

std::expected<void, std::string> remove_drained(std::string_view id, const std::vector<std::int64_t>& row_ids,
                                                const fs::path& mirlery) {
    return change_rows(id, row_ids, mirlery, "DELETE FROM messages WHERE id = ?1",
                       "DELETE FROM messages WHERE delivered = 1");
}

std::expected<std::string, std::string> name_for_inbox(std::string_view id, std::int64_t row_id,
                                                       std::string_view name, const fs::path& mirlery) {
    const auto found = perch_of(id, mirlery);
    if (!found) return std::unexpected(found.error());
    const fs::path& perch = *found;
    auto db = open_spool(perch, PerchRule::Existing);
    if (!db) return std::unexpected(db.error());
    auto named = [&]() -> std::expected<std::string, std::string> {
        auto update = prepare(db->get(), "UPDATE messages SET inbox_name = ?2 WHERE id = ?1 AND inbox_name IS NULL");
        if (!update) return std::unexpected(update.error());
        for (auto ok : {update->bind_int(1, row_id), update->bind_text(2, name)}) {
            if (!ok) return std::unexpected(ok.error());
        }
        if (auto done = update->step(); !done) return std::unexpected(done.error());
        auto select = prepare(db->get(), "SELECT inbox_name FROM messages WHERE id = ?1");
        if (!select) return std::unexpected(select.error());
        if (auto ok = select->bind_int(1, row_id); !ok) return std::unexpected(ok.error());
        auto row = select->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected("the spool row " + std::to_string(row_id) + " is gone");
        auto stored = select->column_text(0);
        if (!stored) return std::unexpected("the spool row " + std::to_string(row_id) + " holds no inbox name");
        return std::move(*stored);
    }();
    if (auto closed = close_spool(std::move(*db), perch, PerchRule::Existing); !closed) {
        return std::unexpected(closed.error());
    }
    return named;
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
