#include "common/spool.hpp"

#include <optional>
#include <system_error>
#include <type_traits>

#include "common/clock.hpp"
#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/files.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "platform/sqlite_vfs.hpp"

namespace fs = std::filesystem;

namespace common {
namespace {

// Nothing reads the marker back and the insert it announces is already committed, so a
// marker that cannot be written must not turn a stored message into a failure.
void touch_marker(const fs::path& perch) {
    (void)platform::write_empty_file(perch / ".has-messages");
}

constexpr const char* kPerchRemoved = "the perch was removed";

std::expected<Db, std::string> open_spool(const fs::path& perch, PerchRule rule) {
    if (!platform::entry_exists(perch)) {
        if (rule == PerchRule::Existing) return std::unexpected(kPerchRemoved);
        // Another process may create the perch at the same moment; that is success.
        if (auto made = platform::create_private_dirs(perch); !made) {
            return std::unexpected(platform::errno_description(made.error().error));
        }
    }
    // SQLite creates only the file: a perch directory removed since the test above stays away.
    auto db = open_shared(perch / "spool.db");
    if (!db) return db;
    if (auto ok = exec(db->get(), kSpoolSchema); !ok) return std::unexpected(ok.error());
    for (const SpoolUpgrade& upgrade : kSpoolUpgrades) {
        // Asking the schema already read spares compiling a statement that could only fail.
        if (has_column(db->get(), "messages", upgrade.column)) continue;
        (void)exec(db->get(), upgrade.statement);  // one that fails leaves the file as it was
    }
    return db;
}

// Closes the connection. Under PerchRule::Existing it fails when the spool file it worked on
// is no longer the one at its name, that is when the perch was removed meanwhile: a row stored
// there is gone with it.
std::expected<void, std::string> close_spool(Db db, const fs::path& perch, PerchRule rule) {
    // A file whose move cannot be told counts as in place; the look at its name below still
    // catches a perch removed under us.
    const bool moved = rule == PerchRule::Existing && file_moved(db.get()).value_or(false);
    db.reset();
    if (rule == PerchRule::Create) return {};
    std::error_code ec;
    const bool spool_gone = !fs::exists(fs::symlink_status(perch / "spool.db", ec));
    if (!moved && !spool_gone) return {};
    if (spool_gone) {
        // SQLite leaves the log and shared-memory files of a database removed under it in
        // place; they alone would keep a removed perch directory alive. Each step is best
        // effort, and rmdir takes the directory only when nothing else is in it.
        (void)platform::remove_file(perch / "spool.db-wal");
        (void)platform::remove_file(perch / "spool.db-shm");
        (void)platform::remove_directory(perch);
    }
    return std::unexpected(kPerchRemoved);
}

// The id becomes a directory name, so anything but a single child name is refused before a
// path is ever built from it.
std::expected<fs::path, std::string> perch_of(std::string_view id, const fs::path& mirlery) {
    auto perch = perch_in(mirlery, id);
    if (!perch) return std::unexpected("invalid perch id");
    return std::move(*perch);
}

// Opens the spool of perch `id` under `rule`, runs `work` on the connection and closes it.
// A perch removed meanwhile (see close_spool) outweighs whatever `work` found: its result
// describes a spool that is gone. Statements made by `work` must end with it.
template <typename Work>
auto with_spool(std::string_view id, const fs::path& mirlery, PerchRule rule, Work&& work)
    -> std::invoke_result_t<Work&, sqlite3*> {
    const auto perch = perch_of(id, mirlery);
    if (!perch) return std::unexpected(perch.error());
    auto db = open_spool(*perch, rule);
    if (!db) return std::unexpected(db.error());
    auto result = work(db->get());
    if (auto closed = close_spool(std::move(*db), *perch, rule); !closed) {
        return std::unexpected(closed.error());
    }
    return result;
}

// Runs `per_row` (?1 the row id) for every row, then `after` unless empty, in one
// transaction: all of it or, on failure, none. Never brings back a perch that is gone.
std::expected<void, std::string> change_rows(std::string_view id,
                                             const std::vector<std::int64_t>& row_ids,
                                             const fs::path& mirlery, std::string_view per_row,
                                             std::string_view after) {
    if (row_ids.empty()) return {};
    return with_spool(
        id, mirlery, PerchRule::Existing, [&](sqlite3* db) -> std::expected<void, std::string> {
            // IMMEDIATE takes the write lock up front (waiting out the busy time-out), so the
            // changes below never fail half way for want of it.
            if (auto ok = exec(db, "BEGIN IMMEDIATE"); !ok) return ok;
            auto changed = [&]() -> std::expected<void, std::string> {
                auto stmt = prepare(db, per_row);
                if (!stmt) return std::unexpected(stmt.error());
                for (std::int64_t row_id : row_ids) {
                    if (auto ok = stmt->bind({row_id}); !ok) return ok;
                    if (auto ok = stmt->run(); !ok) return ok;
                }
                if (!after.empty()) return run(db, after);
                return {};
            }();
            if (!changed) {
                (void)exec(db, "ROLLBACK");  // the error above is the one worth reporting
                return changed;
            }
            return exec(db, "COMMIT");
        });
}

// The pending rows in row order, with the columns a drain reads as read_pending_row takes them.
std::string pending_select() {
    return "SELECT id, from_id, body, created_at, inbox_name FROM messages" + std::string(kPendingWhere) +
           " ORDER BY id";
}

// The row a pending_select statement stands on; nullopt when its columns do not hold the types
// of the schema, which cannot be handed over faithfully.
std::optional<SpoolRow> read_pending_row(const Stmt& stmt) {
    auto row_id = stmt.column_int(0);
    auto from_id = stmt.column_text(1);
    auto body = stmt.column_text(2);
    auto created_at = stmt.column_int(3);
    if (!row_id || !from_id || !body || !created_at) return std::nullopt;
    // NULL until the first drain; a name that is not text counts as none.
    return SpoolRow{*row_id, std::move(*from_id), std::move(*body), *created_at, stmt.column_text(4)};
}

}  // namespace

namespace spool {

std::expected<Db, std::string> open(std::string_view id, const fs::path& mirlery) {
    const auto perch = perch_of(id, mirlery);
    if (!perch) return std::unexpected(perch.error());
    return open_spool(*perch, PerchRule::Create);
}

std::expected<std::int64_t, std::string> pending_count(std::string_view id, const fs::path& mirlery,
                                                       PerchRule rule) {
    return with_spool(
        id, mirlery, rule, [](sqlite3* db) -> std::expected<std::int64_t, std::string> {
            auto now = unix_now_secs();
            if (!now) return std::unexpected(now.error());
            return query_int(db, "SELECT COUNT(*) FROM messages" + std::string(kPendingWhere),
                             {*now});
        });
}

std::expected<std::vector<SpoolRow>, std::string> pending(std::string_view id,
                                                          const fs::path& mirlery) {
    return with_spool(id, mirlery, PerchRule::Existing,
                      [](sqlite3* db) -> std::expected<std::vector<SpoolRow>, std::string> {
                          auto now = unix_now_secs();
                          if (!now) return std::unexpected(now.error());
                          auto stmt = prepare(db, pending_select(), {*now});
                          if (!stmt) return std::unexpected(stmt.error());
                          std::vector<SpoolRow> rows;
                          for (;;) {
                              auto row = stmt->step();
                              if (!row) return std::unexpected(row.error());
                              if (!*row) break;
                              if (auto read = read_pending_row(*stmt)) rows.push_back(std::move(*read));
                          }
                          return rows;
                      });
}

std::expected<std::vector<SpoolRow>, std::string> take_for_inbox(
    std::string_view id, const fs::path& mirlery, SpoolSlice slice,
    const std::function<std::string(std::int64_t row_id)>& name_of) {
    return with_spool(
        id, mirlery, PerchRule::Existing, [&](sqlite3* db) -> std::expected<std::vector<SpoolRow>, std::string> {
            auto now = unix_now_secs();
            if (!now) return std::unexpected(now.error());
            // The write lock from the start: the names given below go to rows as they were read.
            if (auto ok = exec(db, "BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
            auto taken = [&]() -> std::expected<std::vector<SpoolRow>, std::string> {
                auto select = prepare(db, pending_select(), {*now});
                if (!select) return std::unexpected(select.error());
                // Stepped only as far as the slice goes: what lies beyond is never read.
                std::vector<SpoolRow> rows;
                std::size_t bytes = 0;
                while (rows.size() < slice.rows && (rows.empty() || bytes < slice.bytes)) {
                    auto row = select->step();
                    if (!row) return std::unexpected(row.error());
                    if (!*row) break;
                    auto read = read_pending_row(*select);
                    if (!read) continue;
                    bytes += read->from_id.size() + read->body.size();
                    rows.push_back(std::move(*read));
                }
                if (auto ok = select->reset(); !ok) return std::unexpected(ok.error());
                auto name = prepare(db, "UPDATE messages SET inbox_name = ?2 WHERE id = ?1");
                if (!name) return std::unexpected(name.error());
                for (SpoolRow& row : rows) {
                    if (row.inbox_name) continue;
                    row.inbox_name = name_of(row.id);
                    if (auto ok = name->bind({row.id, *row.inbox_name}); !ok) return std::unexpected(ok.error());
                    if (auto ok = name->run(); !ok) return std::unexpected(ok.error());
                }
                return rows;
            }();
            if (!taken) {
                (void)exec(db, "ROLLBACK");  // the error above is the one worth reporting
                return taken;
            }
            // A slice whose rows all had names changed nothing, and its commit flushes nothing.
            if (auto ok = exec(db, "COMMIT"); !ok) return std::unexpected(ok.error());
            return taken;
        });
}

std::expected<void, std::string> mark_delivered(std::string_view id,
                                                const std::vector<std::int64_t>& row_ids,
                                                const fs::path& mirlery) {
    return change_rows(id, row_ids, mirlery, "UPDATE messages SET delivered = 1 WHERE id = ?1", "");
}

std::expected<void, std::string> remove_drained(std::string_view id,
                                                const std::vector<std::int64_t>& row_ids,
                                                const fs::path& mirlery) {
    return change_rows(id, row_ids, mirlery, "DELETE FROM messages WHERE id = ?1",
                       "DELETE FROM messages WHERE delivered = 1");
}

std::expected<std::string, std::string> name_for_inbox(std::string_view id, std::int64_t row_id,
                                                       std::string_view name,
                                                       const fs::path& mirlery) {
    return with_spool(
        id, mirlery, PerchRule::Existing,
        [&](sqlite3* db) -> std::expected<std::string, std::string> {
            if (auto ok = run(
                    db, "UPDATE messages SET inbox_name = ?2 WHERE id = ?1 AND inbox_name IS NULL",
                    {row_id, name});
                !ok) {
                return std::unexpected(ok.error());
            }
            auto select = prepare(db, "SELECT inbox_name FROM messages WHERE id = ?1", {row_id});
            if (!select) return std::unexpected(select.error());
            auto row = select->step();
            if (!row) return std::unexpected(row.error());
            if (!*row)
                return std::unexpected("the spool row " + std::to_string(row_id) + " is gone");
            auto stored = select->column_text(0);
            if (!stored)
                return std::unexpected("the spool row " + std::to_string(row_id) +
                                       " holds no inbox name");
            return std::move(*stored);
        });
}

std::expected<void, EnqueueError> enqueue(std::string_view id, std::string_view from_id,
                                          std::string_view body, const fs::path& mirlery,
                                          PerchRule rule) {
    auto inserted =
        with_spool(id, mirlery, rule, [&](sqlite3* db) -> std::expected<void, EnqueueError> {
            auto now = unix_now_secs();
            if (!now) return std::unexpected(now.error());
            // Counted around the insert alone: opening a new spool commits its schema.
            const std::uint64_t commits_before = platform::commit_frames_written();
            auto done = run(db,
                            "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                            "VALUES (?1, ?2, ?3, ?4, 0)",
                            {from_id, body, *now, std::int64_t{0}});
            if (done) return {};
            return std::unexpected(EnqueueError(done.error(), platform::commit_frames_written() != commits_before));
        });
    if (!inserted) return inserted;
    // perch_of accepted the id inside with_spool, so the perch is known here.
    touch_marker(*perch_in(mirlery, id));
    return {};
}

std::expected<void, std::string> flush_by_name(const platform::Handle& perch_dir) {
    std::optional<std::string> failed;
    const auto flush = [&failed](const platform::Handle& held, const char* what) {
        auto flushed = platform::sync(held);
        if (flushed || failed) return;
        failed = platform::error_of(std::string("cannot flush ") + what + " to disk", flushed.error().code).text;
    };
    // The files before the names: a name made durable leads to what is on disk.
    for (const char* name : {"spool.db", "spool.db-wal"}) {
        const auto file = platform::open_regular(perch_dir, name);
        if (file) flush(*file, name);
    }
    flush(perch_dir, "the perch");
    const auto above = platform::open_directory_at(perch_dir, "..");
    if (above) {
        flush(*above, "the perch's directory");
    } else if (!failed) {
        failed = platform::error_of("cannot open the perch's directory", above.error().code).text;
    }
    if (failed) return std::unexpected(*failed);
    return {};
}

std::expected<SpoolTotals, std::string> totals(std::string_view id, const fs::path& mirlery) {
    return with_spool(
        id, mirlery, PerchRule::Create, [](sqlite3* db) -> std::expected<SpoolTotals, std::string> {
            auto rows = query_int(db, "SELECT COUNT(*) FROM messages");
            if (!rows) return std::unexpected(rows.error());
            auto chars = query_int(db, "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages");
            if (!chars) return std::unexpected(chars.error());
            return SpoolTotals{.rows = *rows, .body_chars = *chars};
        });
}

std::expected<void, std::string> holding_writes(
    std::string_view id, const fs::path& mirlery,
    const std::function<std::expected<void, std::string>(std::int64_t pending)>& held) {
    const auto perch = perch_of(id, mirlery);
    if (!perch) return std::unexpected(perch.error());
    // Closed without close_spool's look at the name: `held` may have moved the perch, and
    // whatever now stands at its name is not this spool's to tidy.
    auto db = open_spool(*perch, PerchRule::Existing);
    if (!db) return std::unexpected(db.error());
    if (auto ok = exec(db->get(), "BEGIN IMMEDIATE"); !ok) return ok;
    const auto now = unix_now_secs();
    if (!now) return std::unexpected(now.error());
    const auto pending = query_int(db->get(), "SELECT COUNT(*) FROM messages" + std::string(kPendingWhere), {*now});
    auto result = pending ? held(*pending) : std::unexpected(pending.error());
    (void)exec(db->get(), "ROLLBACK");  // nothing was changed: closing lets go of the lock as well
    return result;
}

}  // namespace spool
}  // namespace common
