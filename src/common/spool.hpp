#pragma once
// The per-perch queue of messages that could not be handed over directly:
// mirlery/<id>/spool.db. Every operation opens and closes its own connection.

#include <cstdint>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "platform/handle.hpp"

namespace common {

// The on-disk format of the messages table.
inline constexpr const char* kSpoolSchema =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0, "
    "inbox_name TEXT)";

// Spools made before delivery was tracked lack the first two columns, and those made before
// drained rows kept their inbox name the third. A current file has them all, so each
// statement runs only when its column is missing.
struct SpoolUpgrade {
    const char* column;
    const char* statement;
};
inline constexpr SpoolUpgrade kSpoolUpgrades[] = {
    {"delivered", "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"},
    {"deferred", "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0"},
    {"inbox_name", "ALTER TABLE messages ADD COLUMN inbox_name TEXT"},
};

// The pending rule, shared by the count, the drain and anything that must agree with them:
// undelivered, and either without expiry or not past it (?1 is now, in Unix seconds).
inline constexpr std::string_view kPendingWhere =
    " WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";

// What a spool operation does about the perch directory.
enum class PerchRule {
    // Create it when missing.
    Create,
    // Use it only while it exists: never create it, and fail when it is missing or was removed
    // while the spool was open (whatever SQLite then left of the spool is removed again), so
    // that a perch removed under a command is never brought back.
    Existing,
};

// What a spool holds, pending or not.
struct SpoolTotals {
    std::int64_t rows;
    std::int64_t body_chars;  // characters, not bytes, of all bodies together
    friend bool operator==(const SpoolTotals&, const SpoolTotals&) = default;
};

// One queued message as a drain reads it.
struct SpoolRow {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    // The name its inbox file got at its first drain; nullopt until then.
    std::optional<std::string> inbox_name;
};

// How much of a spool one step of a drain takes: at most `rows` rows, and no further row once
// their senders and bodies hold `bytes` (one row at least, whatever its size).
struct SpoolSlice {
    std::size_t rows = 0;
    std::size_t bytes = 0;
};

namespace spool {

// Creates the perch directory and the schema when missing; refuses ids that are not perch ids
// before touching the file system.
std::expected<Db, std::string> open(std::string_view id, const std::filesystem::path& mirlery);
// Undelivered rows that have not expired (ttl <= 0 never expires).
std::expected<std::int64_t, std::string> pending_count(std::string_view id,
                                                       const std::filesystem::path& mirlery,
                                                       PerchRule rule = PerchRule::Create);
// Why enqueue failed.
struct EnqueueError {
    EnqueueError(std::string why, bool maybe = false) : cause(std::move(why)), maybe_stored(maybe) {}
    std::string cause;
    // The row's commit record reached the spool's log before the failure (its flush failed):
    // a later reader may find the row, so storing the message again may store it twice.
    // False when nothing of the row was written.
    bool maybe_stored;
};

// Inserts one row with no expiry, then writes the empty .has-messages marker.
std::expected<void, EnqueueError> enqueue(std::string_view id, std::string_view from_id,
                                          std::string_view body,
                                          const std::filesystem::path& mirlery,
                                          PerchRule rule = PerchRule::Create);
std::expected<SpoolTotals, std::string> totals(std::string_view id,
                                               const std::filesystem::path& mirlery);
// Runs `held` with the spool's pending count while holding its write lock (taken as a change
// would take it, waiting out the busy time-out), so that nothing is stored meanwhile: a writer
// that waits for the lock stores only once `held` has returned and the connection is closed,
// and under PerchRule::Existing then finds its file moved if `held` took the perch out of its
// id. The perch must exist; a missing spool is made. Changes nothing in the spool.
std::expected<void, std::string> holding_writes(
    std::string_view id, const std::filesystem::path& mirlery,
    const std::function<std::expected<void, std::string>(std::int64_t pending)>& held);
// The pending rows (the rule of pending_count) in row order, from the spool of a perch that
// exists (PerchRule::Existing). Rows whose columns do not hold the types of the schema are
// left out: they cannot be handed over faithfully.
std::expected<std::vector<SpoolRow>, std::string> pending(std::string_view id,
                                                          const std::filesystem::path& mirlery);
// The oldest pending rows within `slice`, in row order, each holding the name of its inbox
// file: a row without one is given `name_of(row id)` first. One transaction, durable before it
// returns, so that a drain cut short afterwards finds the same names. Like pending, from the
// spool of a perch that exists, leaving out (and not counting) rows of the wrong types.
std::expected<std::vector<SpoolRow>, std::string> take_for_inbox(
    std::string_view id, const std::filesystem::path& mirlery, SpoolSlice slice,
    const std::function<std::string(std::int64_t row_id)>& name_of);
// Marks the rows delivered in one transaction: all of them or, on failure, none. Like
// pending, never brings back a perch that is gone.
std::expected<void, std::string> mark_delivered(std::string_view id,
                                                const std::vector<std::int64_t>& row_ids,
                                                const std::filesystem::path& mirlery);

// Gives the row the name of its inbox file unless it has one: the stored name, which is
// `name` or the one an earlier drain gave. Durable before it returns, so a drain cut short
// afterwards finds it again. Fails when the row is gone.
std::expected<std::string, std::string> name_for_inbox(std::string_view id, std::int64_t row_id,
                                                       std::string_view name,
                                                       const std::filesystem::path& mirlery);
// Deletes the rows, whose inbox files are stored durably, in one transaction: all of them or,
// on failure, none. Rows an older drain marked delivered go with them. Like pending, never
// brings back a perch that is gone.
std::expected<void, std::string> remove_drained(std::string_view id,
                                                const std::vector<std::int64_t>& row_ids,
                                                const std::filesystem::path& mirlery);

// Flushes the spool's files in the perch directory `perch_dir` to disk, then that directory
// and the one above it, which hold their names. Every commit takes a log that holds frames to be
// on disk by name; a spool copied in place, log and all, is not until this has run once, as
// the first to open it in a wrapper's life (and the doctor's fix) does. Missing files, and
// links, are passed over. Fails with the first flush that failed, having tried them all.
std::expected<void, std::string> flush_by_name(const platform::Handle& perch_dir);

}  // namespace spool

}  // namespace common
