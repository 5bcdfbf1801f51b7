#include "common/sqlite.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/environment.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/sqlite_vfs.hpp"

namespace common {
namespace {

std::string error_of(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Switching a file that is not yet in WAL mode upgrades a read lock to a write lock, and
// SQLite answers a second opener doing the same at that moment with SQLITE_BUSY at once,
// without the busy handler (waiting there could deadlock). The winner is done within
// milliseconds and the pragma then only reads, so the loser retries, for no longer than the
// busy time-out would have let it wait.
std::expected<void, std::string> switch_to_wal(sqlite3* db) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(kBusyTimeoutMs);
    for (;;) {
        int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if ((rc & 0xff) != SQLITE_BUSY || steady_clock::now() >= deadline) return check(db, rc);
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// SQLite's no-follow flag refuses a link anywhere in the name, so the directories are
// resolved first: a home reached through a link, or a perch that is a link, keep working, and
// only a link in the place of the database or of its companion files is refused.
std::string database_name(const std::filesystem::path& file) {
    std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
    std::error_code ec;
    if (auto resolved = std::filesystem::canonical(dir, ec); !ec) dir = std::move(resolved);
    const std::filesystem::path full = dir / file.filename();
    // URI names stay enabled, but a relative path is anchored with "./" so that a home
    // whose name happens to begin with "file:" can never be read as a URI with options.
    // SQLite takes names as UTF-8 on every system.
    const std::u8string text = full.u8string();
    const std::string utf8(text.begin(), text.end());
    return full.is_relative() ? "./" + utf8 : utf8;
}

// SQLite creates a database file with mode 0644 whatever the umask, and gives its -wal,
// -shm and -journal files the mode the database file has when they are made. So a file that
// is still empty (new, nothing written yet) is made 0600 before the first statement, and its
// companions follow. A file with content keeps the mode it has.
std::expected<void, std::string> keep_new_file_private(const std::string& name) {
    // On Windows a file made in our directories takes their owner-only access list with it,
    // whoever makes it; and a database file cannot be given another while SQLite holds it.
    if (platform::kWindows) return {};
    const auto status = platform::info_at(name);
    if (!status || status->kind != platform::Kind::Regular || status->size != 0 || status->mode == 0600) {
        return {};
    }
    if (auto made = platform::make_private(name); !made) {
        return std::unexpected(platform::error_of("cannot make the database file private", made.error().code).text);
    }
    return {};
}

// Each new process that opens a database nobody else has open rebuilds the -shm index by
// reading the whole log, so the log must stay short. SQLite's own automatic checkpoint copies
// frames back but leaves them in the log, and the next process cannot tell they were copied;
// a TRUNCATE checkpoint leaves an empty file (after every commit for LogLength::OneCommit, past
// kLogFramesBeforeCheckpoint frames otherwise). It waits for nobody: with a reader in the way it
// fails at once, copying what it can, and a later commit tries again. The commit it follows is
// already durable, so its outcome is ignored.
int empty_log(void*, sqlite3* db, const char* name, int) {
    sqlite3_busy_timeout(db, 0);
    static_cast<void>(
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr));
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return SQLITE_OK;
}

int empty_long_log(void*, sqlite3* db, const char* name, int frames) {
    return frames < kLogFramesBeforeCheckpoint ? SQLITE_OK : empty_log(nullptr, db, name, frames);
}

// Each connection lives for one command, while SQLite's defaults suit long-lived ones: the
// last connection to close checkpoints (two more syncs) and deletes the -wal and -shm files,
// which the next command, a moment later, creates again. None of that adds durability, so a
// command now pays the sync of its own commit (and of the directory, for a log that is new or
// was emptied: see open_file), and a checkpoint only once the log has grown.
std::expected<void, std::string> sync_only_commits(sqlite3* db, LogLength log_length) {
    // Every commit syncs the log before it returns, so a message reported queued survives a
    // power cut. Said here so that a library built with NORMAL as the default, which may lose
    // the last commits, cannot weaken that.
    if (auto ok = exec(db, "PRAGMA synchronous=FULL"); !ok) return ok;
    // A committed frame in the log is as durable as a page in the database file: every later
    // opener reads it from there, and empty_long_log copies it over in time.
    if (auto ok = check(db, sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr));
        !ok) {
        return ok;
    }
    // Takes the place of the automatic checkpoint.
    sqlite3_wal_hook(db, log_length == LogLength::OneCommit ? empty_log : empty_long_log, nullptr);
    return {};
}

}  // namespace

std::expected<void, std::string> check(sqlite3* db, int rc) {
    if (rc == SQLITE_OK) return {};
    return std::unexpected(error_of(db));
}

std::expected<void, std::string> Stmt::bind_text(int index, std::string_view text) {
    return check(sqlite3_db_handle(get()), sqlite3_bind_text64(get(), index, text.data(),
                                                               text.size(), SQLITE_TRANSIENT,
                                                               SQLITE_UTF8));
}

std::expected<void, std::string> Stmt::bind_int(int index, std::int64_t value) {
    return check(sqlite3_db_handle(get()), sqlite3_bind_int64(get(), index, value));
}

std::expected<void, std::string> Stmt::bind(std::initializer_list<SqlValue> values) {
    int index = 0;
    for (const SqlValue& value : values) {
        ++index;
        auto bound = std::holds_alternative<std::int64_t>(value)
                         ? bind_int(index, std::get<std::int64_t>(value))
                         : bind_text(index, std::get<std::string_view>(value));
        if (!bound) return bound;
    }
    return {};
}

std::expected<bool, std::string> Stmt::step() {
    const int rc = sqlite3_step(get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(check(sqlite3_db_handle(get()), rc).error());
}

std::expected<void, std::string> Stmt::run() {
    if (auto done = step(); !done) return std::unexpected(done.error());
    return reset();
}

std::expected<void, std::string> Stmt::reset() {
    return check(sqlite3_db_handle(get()), sqlite3_reset(get()));
}


std::optional<std::int64_t> Stmt::column_int(int col) const {
    if (sqlite3_column_type(get(), col) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(get(), col);
}

std::optional<std::string> Stmt::column_text(int col) const {
    if (sqlite3_column_type(get(), col) != SQLITE_TEXT) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(get(), col));
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(get(), col)));
}

std::expected<Db, std::string> open_plain(const std::filesystem::path& file) {
    const std::string name = database_name(file);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                 SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             platform::log_flushing_vfs());
    Db db(raw);
    if (auto opened = check(raw, rc); !opened) return std::unexpected(opened.error());
    if (auto kept = keep_new_file_private(name); !kept) return std::unexpected(kept.error());
    return db;
}

std::expected<Db, std::string> open_shared(const std::filesystem::path& file, LogLength log_length) {
    auto db = open_plain(file);
    if (!db) return db;
    // The busy time-out goes first, so that the WAL switch and everything after it wait for
    // a lock that another opener holds instead of failing at once.
    if (auto ok = check(db->get(), sqlite3_busy_timeout(db->get(), kBusyTimeoutMs)); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = switch_to_wal(db->get()); !ok) return std::unexpected(ok.error());
    if (auto ok = sync_only_commits(db->get(), log_length); !ok) return std::unexpected(ok.error());
    return db;
}

std::expected<Db, std::string> open_reader(const std::filesystem::path& file) {
    auto db = open_plain(file);
    if (!db) return db;
    if (auto ok = check(db->get(), sqlite3_busy_timeout(db->get(), kBusyTimeoutMs)); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = check(db->get(), sqlite3_db_config(db->get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr)); !ok) {
        return std::unexpected(ok.error());
    }
    return db;
}

std::expected<void, std::string> exec(sqlite3* db, const char* sql) {
    return check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

std::expected<Stmt, std::string> prepare(sqlite3* db, std::string_view sql,
                                         std::initializer_list<SqlValue> values) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    Stmt stmt(raw);
    if (auto prepared = check(db, rc); !prepared) return std::unexpected(prepared.error());
    if (auto bound = stmt.bind(values); !bound) return std::unexpected(bound.error());
    return stmt;
}

std::expected<void, std::string> run(sqlite3* db, std::string_view sql,
                                     std::initializer_list<SqlValue> values) {
    auto stmt = prepare(db, sql, values);
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->run();
}

std::expected<std::int64_t, std::string> query_int(sqlite3* db, std::string_view sql,
                                                   std::initializer_list<SqlValue> values) {
    auto stmt = prepare(db, sql, values);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected("query returned no row");
    auto value = stmt->column_int(0);
    if (!value) return std::unexpected("query returned a value that is not an integer");
    return *value;
}

std::expected<bool, std::string> file_moved(sqlite3* db) {
    int moved = 0;
    if (auto ok = check(db, sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved)); !ok) {
        return std::unexpected(ok.error());
    }
    return moved != 0;
}

bool has_column(sqlite3* db, const char* table, const char* column) {
    return sqlite3_table_column_metadata(db, "main", table, column, nullptr, nullptr, nullptr, nullptr,
                                         nullptr) == SQLITE_OK;
}

}  // namespace common
