#pragma once
// Minimal RAII over the SQLite C API: a connection and a prepared statement, both
// move-only; every SQLite failure becomes a std::string carrying sqlite3_errmsg.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace common {

// How long every shared connection waits for a lock another connection holds.
inline constexpr int kBusyTimeoutMs = 5000;
// Log frames past which a commit empties the log (about 30 queued messages).
inline constexpr int kLogFramesBeforeCheckpoint = 64;

// How long a database's log grows before a commit empties it: to kLogFramesBeforeCheckpoint
// frames, or not past one commit, for a database written rarely and read by every command,
// whose readers, each opening it alone, rebuild their index from the whole log.
enum class LogLength { Frames64, OneCommit };

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, SqliteCloser>;

// A value for one statement parameter; text is copied when bound.
using SqlValue = std::variant<std::int64_t, std::string_view>;

class Stmt {
public:
    Stmt() = default;
    explicit Stmt(sqlite3_stmt* stmt) : stmt_(stmt) {}
    sqlite3_stmt* get() const { return stmt_.get(); }

    std::expected<void, std::string> bind_text(int index, std::string_view text);
    std::expected<void, std::string> bind_int(int index, std::int64_t value);
    // Binds the values to ?1, ?2, ... in order, stopping at the first failure.
    std::expected<void, std::string> bind(std::initializer_list<SqlValue> values);
    // SQLITE_ROW -> true, SQLITE_DONE -> false, anything else -> error.
    std::expected<bool, std::string> step();
    // One step of a statement that changes rows, then a reset, so that it can run again with
    // new values bound. A row it yields is ignored.
    std::expected<void, std::string> run();
    // Back to before the first step; the bound values stay.
    std::expected<void, std::string> reset();

    // Typed column reads: nullopt when the stored value has another type.
    std::optional<std::int64_t> column_int(int col) const;
    std::optional<std::string> column_text(int col) const;

private:
    struct Finalizer {
        void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
    };
    std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Opens read-write (creating the file with mode 0600, URI names allowed, no library mutex),
// without pragmas. A link in the place of the file or of its -wal, -shm or -journal
// companions is refused; links among the directories above it are followed.
std::expected<Db, std::string> open_plain(const std::filesystem::path& file);
// open_plain, then the shared settings of every spool and registry connection: WAL, the
// busy time-out, a sync at every commit and none at close (the log stays behind).
std::expected<Db, std::string> open_shared(const std::filesystem::path& file,
                                           LogLength log_length = LogLength::Frames64);

// open_plain, then the busy time-out, and closing leaves the log behind as open_shared's
// connections do; for a connection that only reads a database open_shared made, which stays in
// WAL mode by itself. Cheaper than open_shared by the statements a reader does not need.
std::expected<Db, std::string> open_reader(const std::filesystem::path& file);

// Turns an SQLite result code into the connection's error message unless it is SQLITE_OK.
// db may be null (an open that ran out of memory).
std::expected<void, std::string> check(sqlite3* db, int rc);

std::expected<void, std::string> exec(sqlite3* db, const char* sql);
// Prepares sql and binds the values to ?1, ?2, ... in order.
std::expected<Stmt, std::string> prepare(sqlite3* db, std::string_view sql,
                                         std::initializer_list<SqlValue> values = {});
// prepare, then one Stmt::run: for a statement that changes rows.
std::expected<void, std::string> run(sqlite3* db, std::string_view sql,
                                     std::initializer_list<SqlValue> values = {});
// prepare, then the integer in the first column of the first row; no row or a value of
// another type is an error.
std::expected<std::int64_t, std::string> query_int(sqlite3* db, std::string_view sql,
                                                   std::initializer_list<SqlValue> values = {});
// Whether the file the connection works on is no longer the one at its name (removed or
// renamed since it was opened).
std::expected<bool, std::string> file_moved(sqlite3* db);

// True when `table` of the main database has `column`, as the schema already read says; false
// also when that cannot be told.
bool has_column(sqlite3* db, const char* table, const char* column);

}  // namespace common
