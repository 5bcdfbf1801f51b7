/*
 * Checks the SQLite wrapper: the connections made by `open_shared`, and the statement helpers
 * built on them. The first tests imitate many short commands, each opening the database,
 * committing one row and closing, and watch the size of the write-ahead log from outside. They
 * expect the log to survive a close, yet be emptied now and then so that it stays short, unless a
 * reader still needs it. The remaining tests cover binding, running a statement again and the
 * error texts.
 */
#include "common/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace common;
using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

class SharedConnectionTest : public testing_support::TempHome {
protected:
    // The base class has to set up the temporary home first; the directory is then created because
    // SQLite makes the database file but not its parent.
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(home());
    }

    fs::path file() const { return home() / "shared.db"; }
    fs::path log() const { return home() / "shared.db-wal"; }

    Db shared() const {
        auto db = open_shared(file());
        EXPECT_TRUE(db) << db.error();
        return db ? std::move(*db) : Db();
    }

    static std::string text_of(sqlite3* db, const char* sql) {
        auto stmt = prepare(db, sql);
        if (!stmt || !stmt->step().value_or(false)) return "no row";
        if (auto text = stmt->column_text(0)) return *text;
        return std::to_string(stmt->column_int(0).value_or(-1));
    }

    // One command's worth of work: open, one insert, close.
    void insert_one(int n) const {
        // The connection closes when the function returns, so each call also exercises what
        // happens to the log at a last close.
        Db db = shared();
        ASSERT_TRUE(exec(db.get(), "CREATE TABLE IF NOT EXISTS t (n INTEGER, pad TEXT)"));
        // SQLite's printf repeats the character as often as the precision says, so each row
        // carries 2000 bytes of padding and the log grows quickly.
        const std::string sql =
            "INSERT INTO t VALUES (" + std::to_string(n) + ", printf('%.2000c', 'x'))";
        ASSERT_TRUE(exec(db.get(), sql.c_str()));
    }

    // Counts through a connection without the shared settings, which shows that rows still sitting
    // in the log are visible to an ordinary reader too.
    std::int64_t rows_seen_by_a_plain_connection() const {
        auto db = open_plain(file());
        EXPECT_TRUE(db) << db.error();
        return db ? std::stoll(text_of(db->get(), "SELECT COUNT(*) FROM t")) : -1;
    }
};

TEST_F(SharedConnectionTest, SettingsOfEveryConnection) {
    Db db = shared();
    // Only the journal mode is remembered in the file. The busy timeout (in milliseconds) and the
    // synchronous level belong to the connection and would fall back to defaults if an open did
    // not set them.
    const struct {
        const char* pragma;
        const char* value;
    } cases[] = {
        {"PRAGMA journal_mode", "wal"},
        {"PRAGMA busy_timeout", "5000"},
        // FULL: a commit is on disk before it returns.
        {"PRAGMA synchronous", "2"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(db.get(), c.pragma), c.value) << c.pragma;
}

TEST_F(SharedConnectionTest, ClosingKeepsCommittedFramesInTheLogForTheNextOpener) {
    // By default SQLite checkpoints and deletes the log when the last connection closes. Here no
    // other connection is open, so the log and its shared-memory index remain only if that step is
    // switched off.
    insert_one(1);
    std::error_code ec;
    EXPECT_GT(fs::file_size(log(), ec), 0u) << "the last close checkpointed or removed the log";
    EXPECT_TRUE(fs::exists(home() / "shared.db-shm"));
    EXPECT_EQ(rows_seen_by_a_plain_connection(), 1);
}

TEST_F(SharedConnectionTest, ManyShortConnectionsKeepTheLogShort) {
    // Each row takes a page, so without a checkpoint that empties the log it would hold all
    // of them, and every new process would read it all to rebuild its index.
    constexpr int kRows = 300;
    std::uintmax_t largest = 0;
    for (int n = 0; n < kRows; ++n) {
        insert_one(n);
        largest = std::max(largest, fs::file_size(log()));
    }
    // A frame is a 4096-byte page plus a 24-byte header, so the limit is 100 * 4120 = 412,000
    // bytes. The 300 commits write at least one frame each, which would come to 1,236,000 bytes or
    // more if the log were never emptied.
    EXPECT_LT(largest, 100u * (4096 + 24)) << "log of " << largest << " bytes";
    EXPECT_EQ(rows_seen_by_a_plain_connection(), kRows);
}

TEST_F(SharedConnectionTest, AReaderInTheWayLeavesTheLogForALaterCommit) {
    insert_one(0);
    Db reader = shared();
    ASSERT_TRUE(exec(reader.get(), "BEGIN"));
    // BEGIN alone takes no snapshot in SQLite; the first read does. Without this query the reader
    // would hold nothing back, and would see the later rows.
    ASSERT_EQ(text_of(reader.get(), "SELECT COUNT(*) FROM t"), "1");

    for (int n = 1; n <= 100; ++n) insert_one(n);
    EXPECT_EQ(text_of(reader.get(), "SELECT COUNT(*) FROM t"), "1") << "the reader's view moved";
    const auto held = fs::file_size(log());
    // Each of the 100 commits appends at least one page, so a log that was kept whole is well
    // above 64 pages.
    EXPECT_GT(held, 64u * 4096) << "the log was emptied under an open reader";

    ASSERT_TRUE(exec(reader.get(), "COMMIT"));
    // With the reader gone, the next commit can empty the log, and the file itself must shrink.
    // The final count is 1 + 100 + 1 = 102 rows.
    insert_one(101);
    EXPECT_LT(fs::file_size(log()), held);
    EXPECT_EQ(rows_seen_by_a_plain_connection(), 102);
}

TEST_F(SharedConnectionTest, ValuesAreBoundInOrderAndAStatementRunsAgain) {
    Db db = shared();
    ASSERT_TRUE(exec(db.get(), "CREATE TABLE t (n INTEGER, s TEXT)"));
    auto insert = prepare(db.get(), "INSERT INTO t VALUES (?1, ?2)");
    ASSERT_TRUE(insert) << insert.error();
    const std::int64_t numbers[] = {INT64_MIN, INT64_MAX};
    for (std::int64_t n : numbers) {
        // The text is gone before the step: binding must have copied it.
        ASSERT_TRUE(insert->bind({n, std::string("row ").append(std::to_string(n))}));
        // The same statement runs twice without being prepared again, so run() has to leave it
        // ready for new values.
        auto ran = insert->run();
        ASSERT_TRUE(ran) << ran.error();
    }
    // Values go by parameter number, not by position in the SQL: the text is ?1 and lands in
    // column s, while 7 is ?2 and lands in n. The view carries its length, so the zero byte inside
    // the text must survive.
    ASSERT_TRUE(run(db.get(), "INSERT INTO t VALUES (?2, ?1)", {"text with \0 in it"sv, std::int64_t{7}}));

    // No row has n = 0, so the filter drops nothing; it is there to pass a value through prepare
    // itself.
    auto rows = prepare(db.get(), "SELECT n, s FROM t WHERE n <> ?1 ORDER BY rowid", {std::int64_t{0}});
    ASSERT_TRUE(rows) << rows.error();
    std::vector<std::pair<std::int64_t, std::string>> seen;
    while (rows->step().value_or(false)) seen.emplace_back(*rows->column_int(0), *rows->column_text(1));
    const std::vector<std::pair<std::int64_t, std::string>> expected = {
        {INT64_MIN, "row " + std::to_string(INT64_MIN)},
        {INT64_MAX, "row " + std::to_string(INT64_MAX)},
        {7, "text with \0 in it"s},
    };
    EXPECT_EQ(seen, expected);
    // Only the two texts starting with "row " match; the third row starts with "text".
    EXPECT_EQ(query_int(db.get(), "SELECT COUNT(*) FROM t WHERE s LIKE ?1", {"row %"sv}), 2);
}

TEST_F(SharedConnectionTest, EveryFailureIsTheConnectionsMessage) {
    Db db = shared();
    ASSERT_TRUE(exec(db.get(), "CREATE TABLE t (n INTEGER PRIMARY KEY, s TEXT NOT NULL)"));
    // This row is needed by two cases below: its text is what cannot be read as an integer, and
    // its key is what the second insert collides with.
    ASSERT_TRUE(run(db.get(), "INSERT INTO t VALUES (1, 'one')"));
    const auto failure = [](const auto& outcome) {
        return outcome ? std::string("no failure") : outcome.error();
    };
    // The cases run one after another on the same connection while the array is being built, and
    // each message is copied at once, before the next statement can replace it. An empty result
    // and a value of the wrong type are no errors to SQLite, so the helper words those two itself.
    const struct {
        const char* name;
        std::string error;
        const char* expected;
    } cases[] = {
        {"statement that does not parse", failure(query_int(db.get(), "SELEC 1")),
         "near \"SELEC\": syntax error"},
        {"more values than parameters",
         failure(query_int(db.get(), "SELECT ?1", {std::int64_t{1}, std::int64_t{2}})),
         "column index out of range"},
        {"no row", failure(query_int(db.get(), "SELECT n FROM t WHERE n = 2")),
         "query returned no row"},
        {"not an integer", failure(query_int(db.get(), "SELECT s FROM t")),
         "query returned a value that is not an integer"},
        {"constraint broken while stepping",
         failure(run(db.get(), "INSERT INTO t VALUES (1, 'again')")),
         "UNIQUE constraint failed: t.n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.name;
}

}  // namespace
