/*
 * Opens SQLite databases with the library's settings, runs single statements on them, builds and
 * sends framed records over TCP, and reads or writes whole files. Both openers share one helper
 * and return a handle that closes itself; the query functions borrow its raw pointer and finalize
 * their own statement before returning, so no statement outlives a call. SQLite and system call
 * failures come back as null, false, -1 or an empty string, so callers have to test each result.
 */
#include "baselines.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"

namespace bench::raw {
namespace {

bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Steps the statement once and leaves finalizing to the caller. No row and an error both give -1,
// which no COUNT can produce.
std::int64_t single_int(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_ROW) return -1;
    return sqlite3_column_int64(stmt, 0);
}

std::int64_t query_int(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
    const std::int64_t value = single_int(stmt);
    sqlite3_finalize(stmt);
    return value;
}

// The library's log handling: a commit that leaves its bound of frames or more empties the log,
// without waiting for readers.
int empty_long_log(void*, sqlite3* db, const char* name, int frames) {
    // SQLite calls this hook after each commit in WAL mode, with the number of frames now in the
    // log.
    if (frames < common::kLogFramesBeforeCheckpoint) return SQLITE_OK;
    // With a zero time-out the checkpoint gives up at once when a reader is in the way. Its result
    // is dropped, since a later commit over the bound tries again.
    sqlite3_busy_timeout(db, 0);
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, common::kBusyTimeoutMs);
    // An error returned here would surface as the result of the statement that committed, although
    // its data is already in the log.
    return SQLITE_OK;
}

// Both databases are opened alike: read-write, created when missing, URI names, no mutex, no
// link followed, then the busy time-out, the write-ahead log and the sync settings, in the
// library's order.
Db open_shared(const char* file) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file, &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                       SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                   nullptr);
    // Takes ownership before rc is tested, because SQLite usually hands back a handle that needs
    // closing even when the open fails.
    Db db(raw);
    if (rc != SQLITE_OK) return nullptr;
    if (sqlite3_busy_timeout(raw, common::kBusyTimeoutMs) != SQLITE_OK ||
        !exec(raw, "PRAGMA journal_mode=WAL") ||
        !exec(raw, "PRAGMA synchronous=FULL") ||
        sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
        return nullptr;
    }
    // A connection has one WAL hook, so this also replaces SQLite's built-in automatic checkpoint.
    sqlite3_wal_hook(raw, empty_long_log, nullptr);
    return db;
}

}  // namespace

Db open_spool(const char* file) {
    Db db = open_shared(file);
    if (!db) return nullptr;
    sqlite3* raw = db.get();
    if (!exec(raw, common::kSpoolSchema)) return nullptr;
    for (const common::SpoolUpgrade& upgrade : common::kSpoolUpgrades) {
        // Only a missing column is added, so a spool that already has it skips the statement. The
        // result is ignored and a failed upgrade still returns the open database.
        if (!common::has_column(raw, "messages", upgrade.column)) exec(raw, upgrade.statement);
    }
    return db;
}

Db open_registry(const char* file) {
    Db db = open_shared(file);
    if (!db || !exec(db.get(), common::kRegistrySchema)) return nullptr;
    return db;
}

std::string address_of(sqlite3* db, std::string_view id) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &stmt, nullptr) !=
        SQLITE_OK) {
        return {};
    }
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying them; that holds because
    // the statement is finalized before id can go away.
    sqlite3_bind_text64(stmt, 1, id.data(), id.size(), SQLITE_STATIC, SQLITE_UTF8);
    std::string address;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // A NULL column leaves the address empty, just like a missing row. The text is copied here
        // because its pointer dies with the statement.
        if (text) address.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return address;
}

bool parse_ipv4(std::string_view text, sockaddr_in& address) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string host(text.substr(0, colon));
    unsigned port = 0;
    for (const char digit : text.substr(colon + 1)) {
        // Testing the port before multiplying keeps it from overflowing: the largest value reached
        // is 65535 * 10 + 9 = 655359, which the check after the loop rejects.
        if (digit < '0' || digit > '9' || port > 65535) return false;
        port = port * 10 + static_cast<unsigned>(digit - '0');
    }
    if (port > 65535) return false;
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
}

// Opens no transaction itself: called alone, each insert is its own commit with its own sync;
// between a caller's BEGIN and COMMIT, many share one.
bool insert_message(sqlite3* db, std::string_view from, std::string_view body, std::int64_t now) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                           "VALUES (?1, ?2, ?3, ?4, 0)",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        return false;
    }
    sqlite3_bind_text64(stmt, 1, from.data(), from.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(stmt, 2, body.data(), body.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int64(stmt, 3, now);
    sqlite3_bind_int64(stmt, 4, 0);
    const bool done = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    return done;
}

std::int64_t pending_count(sqlite3* db, std::int64_t now) {
    sqlite3_stmt* stmt = nullptr;
    // The shared condition is appended directly, so it has to bring its own leading space and take
    // the time as ?1.
    const std::string sql = "SELECT COUNT(*) FROM messages" + std::string(common::kPendingWhere);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
    sqlite3_bind_int64(stmt, 1, now);
    const std::int64_t count = single_int(stmt);
    sqlite3_finalize(stmt);
    return count;
}

bool totals(sqlite3* db, std::int64_t& count, std::int64_t& length) {
    count = query_int(db, "SELECT COUNT(*) FROM messages");
    // SUM over no rows is NULL, hence the COALESCE. LENGTH counts characters of a text value, not
    // bytes, so the two differ for bodies beyond ASCII.
    length = query_int(db, "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages");
    return count >= 0 && length >= 0;
}

std::string wire_record(std::string_view from, std::string_view text) {
    const std::string framed = "__REPLY_TO__:" + std::string(from) + "\n" + std::string(text) + "\n";
    // The length covers the framed text but not its own four bytes. Sender "bench-sender" with a
    // 24-character body gives 13 + 12 + 1 + 24 + 1 = 51, so the record is 55 bytes long.
    const auto size = static_cast<std::uint32_t>(framed.size());
    std::string record;
    // Highest byte first, whatever the host's byte order: a size of 300 is written as 0, 0, 1, 44.
    record += static_cast<char>(size >> 24);
    record += static_cast<char>((size >> 16) & 0xFF);
    record += static_cast<char>((size >> 8) & 0xFF);
    record += static_cast<char>(size & 0xFF);
    return record + framed;
}

// True means the kernel took the whole record, not that the receiver has read it. A short write
// counts as failure and is not continued.
bool send_record(const sockaddr_in& address, std::string_view record) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool sent =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ::close(fd);
    return sent;
}

bool read_file(const char* path, std::string& into) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Clearing keeps the string's capacity, so a caller that reuses one string across reads avoids
    // most allocations.
    into.clear();
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    // The loop ends with 0 at the end of the file and -1 on an error; in the second case `into`
    // keeps what was read so far.
    return got == 0;
}

bool write_file(const char* path, std::string_view text) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Empty text needs no write, as O_TRUNC has already left the file empty.
    const bool written =
        text.empty() || ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

}  // namespace bench::raw
