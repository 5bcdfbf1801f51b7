#include "common/spool.hpp"

#include <chrono>
#include <system_error>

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

}  // namespace

std::expected<std::int64_t, std::string> unix_now_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        return std::unexpected("System clock before UNIX epoch");
    }
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::expected<Db, std::string> Spool::open(std::string_view id, const fs::path& mirlery) {
    // The id becomes a directory name, so anything but a single child name is refused
    // before a path is ever built from it.
    if (!is_perch_id(id)) return std::unexpected("invalid perch id");
    const fs::path perch = mirlery / fs::path(std::string(id));
    if (!entry_exists(perch)) {
        std::error_code ec;
        fs::create_directories(perch, ec);
        // Another process may create the perch at the same moment; that is success.
        if (ec && !entry_exists(perch)) return std::unexpected(ec.message());
    }
    auto db = open_shared(perch / "spool.db");
    if (!db) return db;
    if (auto ok = exec(db->get(), kSpoolSchema); !ok) return std::unexpected(ok.error());
    for (const char* upgrade : kSpoolUpgrades) (void)exec(db->get(), upgrade);
    return db;
}

std::expected<std::int64_t, std::string> Spool::pending_count(std::string_view id,
                                                              const fs::path& mirlery) {
    auto db = open(id, mirlery);
    if (!db) return std::unexpected(db.error());
    auto now = unix_now_secs();
    if (!now) return std::unexpected(now.error());
    auto stmt = prepare(db->get(),
                        "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                        "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto ok = stmt->bind_int(1, *now); !ok) return std::unexpected(ok.error());
    return single_int(*stmt);
}

std::expected<void, std::string> Spool::enqueue(std::string_view id, std::string_view from_id,
                                                std::string_view body, const fs::path& mirlery) {
    auto db = open(id, mirlery);
    if (!db) return std::unexpected(db.error());
    auto now = unix_now_secs();
    if (!now) return std::unexpected(now.error());
    auto stmt = prepare(db->get(),
                        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                        "VALUES (?1, ?2, ?3, ?4, 0)");
    if (!stmt) return std::unexpected(stmt.error());
    for (auto ok : {stmt->bind_text(1, from_id), stmt->bind_text(2, body), stmt->bind_int(3, *now),
                    stmt->bind_int(4, 0)}) {
        if (!ok) return std::unexpected(ok.error());
    }
    if (auto done = stmt->step(); !done) return std::unexpected(done.error());
    touch_marker(mirlery / fs::path(std::string(id)));
    return {};
}

std::expected<std::pair<std::int64_t, std::int64_t>, std::string> Spool::totals(
    std::string_view id, const fs::path& mirlery) {
    auto db = open(id, mirlery);
    if (!db) return std::unexpected(db.error());
    auto count = query_int(db->get(), "SELECT COUNT(*) FROM messages");
    if (!count) return std::unexpected(count.error());
    auto length = query_int(db->get(), "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages");
    if (!length) return std::unexpected(length.error());
    return std::pair{*count, *length};
}

}  // namespace common
