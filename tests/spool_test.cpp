/*
 * Checks the per-perch message queue through the functions in `spool`, and compares what they
 * report with what the database file really holds. The fixture gives each test a temporary home.
 * Its helpers open a second, plain connection to the same file, to prepare odd states (old tables,
 * refusing triggers, backdated rows) or to read results without going through the module. Most
 * tests enqueue or insert rows, call one operation, then look at counts, rows or the marker file.
 * The last part forks several processes that enqueue at once, and runs for three starting states
 * of the perch.
 */
#include "common/spool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

#include "common/clock.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace common;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class SpoolTest : public testing_support::TempHome {
  protected:
    // A plain connection for looking at or preparing a spool behind the module's back.
    Db raw(const std::string& id) const {
        // The directory is made here because a test may prepare the spool before the module has
        // touched the perch, and SQLite does not create missing parent directories.
        fs::create_directories(mirlery() / id);
        auto db = open_plain(spool_file(id));
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }

    // Each call opens its own connection and closes it when the statement is done, so no lock is
    // left behind for the module's next call. The assertion returns from this helper only; the
    // test that called it goes on, marked as failed.
    void run(const std::string& id, const std::string& sql) const {
        auto ok = exec(raw(id).get(), sql.c_str());
        ASSERT_TRUE(ok) << sql << ": " << ok.error();
    }

    // Reads the first column of the first row. The fallback of -1 can never equal a COUNT, so a
    // failed query cannot look like an expected result.
    std::int64_t scalar(const std::string& id, const std::string& sql) const {
        Db db = raw(id);
        auto stmt = prepare(db.get(), sql);
        EXPECT_TRUE(stmt && stmt->step().value_or(false)) << sql;
        return stmt ? stmt->column_int(0).value_or(-1) : -1;
    }

    std::vector<std::string> columns(const std::string& id) const {
        Db db = raw(id);
        auto stmt = prepare(db.get(), "SELECT name FROM pragma_table_info('messages')");
        std::vector<std::string> names;
        while (stmt && stmt->step().value_or(false)) names.push_back(*stmt->column_text(0));
        return names;
    }
};

using Totals = SpoolTotals;

// The layout expected of a new spool and also of an upgraded one. The three columns missing from
// the old table come last, which is where SQLite puts a column added to an existing table.
const std::vector<std::string> kColumns = {"id",          "from_id",   "body",     "created_at",
                                           "ttl_seconds", "delivered", "deferred", "inbox_name"};

TEST_F(SpoolTest, FirstUseCreatesPerchAndEmptySpool) {
    // A mere count is the first use here: it has to create the directory and the schema and then
    // answer 0, not fail because nothing exists yet.
    ASSERT_EQ(spool::pending_count("p", mirlery()), 0);
    EXPECT_TRUE(fs::is_directory(mirlery() / "p"));
    EXPECT_EQ(spool::totals("p", mirlery()), (Totals{0, 0}));
    EXPECT_EQ(columns("p"), kColumns);

    // WAL mode is stored in the database file itself, so a plain connection that never asked for
    // it still reports it.
    Db db = raw("p");
    auto mode = prepare(db.get(), "PRAGMA journal_mode");
    ASSERT_TRUE(mode && mode->step().value_or(false));
    EXPECT_EQ(mode->column_text(0), "wal");
}

TEST_F(SpoolTest, ReopeningACurrentSpoolLeavesItUnchanged) {
    // The row is there so that a reopen that rebuilt the table would show up as a count of 0, even
    // if the columns came out right.
    ASSERT_TRUE(spool::enqueue("p", "a", "b", mirlery()));
    ASSERT_TRUE(spool::open("p", mirlery()));
    ASSERT_TRUE(spool::open("p", mirlery()));
    EXPECT_EQ(columns("p"), kColumns);
    EXPECT_EQ(spool::pending_count("p", mirlery()), 1);
}

TEST_F(SpoolTest, OldSpoolGainsDeliveredAndDeferred) {
    // The five-column table lacks delivered, deferred and inbox_name. The rows are put in before
    // the module opens the file, so the upgrade has existing data to carry over.
    run("p",
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'x', 1), ('b', 'y', 2);");

    EXPECT_EQ(spool::pending_count("p", mirlery()), 2);
    EXPECT_EQ(columns("p"), kColumns);
    // Old rows must read as 0 in both new columns, not NULL: a NULL would match neither comparison
    // and the count would fall below 2.
    EXPECT_EQ(scalar("p", "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0"), 2);
}

TEST_F(SpoolTest, EnqueueStoresOneRowWithoutExpiryAndMarksThePerch) {
    // The marker starts with content so that the final check can tell a truncated file from one
    // that was merely left in place.
    write_file(mirlery() / "p" / ".has-messages", "stale content");
    // The creation time is chosen inside enqueue, so the test can only bracket it between two
    // clock readings instead of comparing it with one value.
    const std::int64_t before = std::time(nullptr);
    ASSERT_TRUE(spool::enqueue("p", "sender", "hello", mirlery()));
    ASSERT_TRUE(spool::enqueue("p", "", "", mirlery()));
    const std::int64_t after = std::time(nullptr);

    Db db = raw("p");
    auto rows = prepare(db.get(),
                        "SELECT from_id, body, created_at, ttl_seconds, delivered, deferred "
                        "FROM messages ORDER BY id");
    ASSERT_TRUE(rows);
    // The second pair shows that an empty sender and an empty body are valid and come back as
    // empty text, not as a missing value.
    for (auto [from, body] : {std::pair{"sender", "hello"}, std::pair{"", ""}}) {
        ASSERT_TRUE(rows->step().value_or(false));
        EXPECT_EQ(rows->column_text(0), from);
        EXPECT_EQ(rows->column_text(1), body);
        EXPECT_GE(rows->column_int(2), before);
        EXPECT_LE(rows->column_int(2), after);
        EXPECT_EQ(rows->column_int(3), 0);
        EXPECT_EQ(rows->column_int(4), 0);
        EXPECT_EQ(rows->column_int(5), 0);
    }
    // The fallback is true, so an error in this step fails the check as well; only a clean end of
    // the rows gives false.
    EXPECT_FALSE(rows->step().value_or(true));

    EXPECT_TRUE(fs::is_regular_file(mirlery() / "p" / ".has-messages"));
    EXPECT_EQ(read_file(mirlery() / "p" / ".has-messages"), "");
}

TEST_F(SpoolTest, FailedInsertLeavesNoMarker) {
    // Opening first creates the messages table, which the trigger below needs.
    ASSERT_TRUE(spool::open("p", mirlery()));
    run("p",
        "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END;");

    auto result = spool::enqueue("p", "a", "b", mirlery());
    ASSERT_FALSE(result);
    // The text given to RAISE comes back as the cause. An aborted insert has certainly stored
    // nothing, hence maybe_stored is false, and no marker may announce a message that is not
    // there.
    EXPECT_EQ(result.error().cause, "refused");
    EXPECT_FALSE(result.error().maybe_stored);
    EXPECT_FALSE(fs::exists(mirlery() / "p" / ".has-messages"));
}

TEST_F(SpoolTest, MarkerThatCannotBeWrittenDoesNotFailTheInsert) {
    fs::create_directories(mirlery() / "p" / ".has-messages");  // a directory cannot be truncated
    EXPECT_TRUE(spool::enqueue("p", "a", "b", mirlery()));
    // The row is what counts. The marker is extra, so failing to write it must not be reported as
    // a failed enqueue, which could make a sender queue the message twice.
    EXPECT_EQ(spool::pending_count("p", mirlery()), 1);
}

TEST_F(SpoolTest, MarkerThatIsALinkIsNotWrittenThrough) {
    // The target lies outside the home directory. If enqueue followed the link when it truncates
    // the marker, this file would end up empty instead of holding "keep".
    const fs::path outside = home().parent_path() / "outside";
    write_file(outside, "keep");
    fs::create_directories(mirlery() / "p");
    fs::create_symlink(outside, mirlery() / "p" / ".has-messages");
    EXPECT_TRUE(spool::enqueue("p", "a", "b", mirlery()));
    EXPECT_EQ(spool::pending_count("p", mirlery()), 1);
    EXPECT_EQ(read_file(outside), "keep");
}

TEST_F(SpoolTest, PendingHonoursTtlAndDelivery) {
    // One row per case, described by its age in seconds when counted. A row expires when its age
    // is greater than a positive ttl: 60 against 60 is still pending, 61 against 60 is not. A ttl
    // of 0 or below means no expiry, and any nonzero delivered value in the table takes the row
    // out of the count.
    struct Case {
        const char* name;
        std::int64_t age;
        std::int64_t ttl;
        std::int64_t delivered;
        std::int64_t pending;
    };
    const Case cases[] = {
        {"ttl reached exactly", 60, 60, 0, 1},
        {"ttl passed by a second", 61, 60, 0, 0},
        {"ttl 0 never expires", 1'000'000, 0, 0, 1},
        {"negative ttl never expires", 1'000'000, -5, 0, 1},
        {"delivered 1", 0, 0, 1, 0},
        {"delivered 2", 0, 0, 2, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case has a perch of its own, p0 to p5, so no row is left over from the case before.
        const std::string id = "p" + std::to_string(n++);
        ASSERT_TRUE(spool::open(id, mirlery()));
        // The exact boundary only holds if the clock does not tick between the insert
        // and the count, so a run that straddles a second is repeated.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::int64_t now = *unix_now_secs();
            run(id,
                "DELETE FROM messages; INSERT INTO messages (from_id, body, created_at, "
                "ttl_seconds, delivered) VALUES ('f', 'b', " +
                    std::to_string(now - c.age) + ", " + std::to_string(c.ttl) + ", " +
                    std::to_string(c.delivered) + ")");
            auto pending = spool::pending_count(id, mirlery());
            // The second moved on between the insert and the count, so an age of 60 may have been
            // counted as 61. This result is dropped and the row is written again with a fresh
            // time.
            if (*unix_now_secs() != now) continue;
            EXPECT_EQ(pending, c.pending) << c.name;
            break;
        }
        // The single body 'b' gives one row and one character. The sender is not part of the sum,
        // and expired or delivered rows still count, unlike in pending_count.
        EXPECT_EQ(spool::totals(id, mirlery()), (Totals{1, 1}))
            << c.name << ": totals count every row";
    }
}

TEST_F(SpoolTest, PendingRowsFollowTheCountRule) {
    ASSERT_TRUE(spool::open("p", mirlery()));
    const std::string now = std::to_string(*unix_now_secs());
    // The ids follow the insert order, 1 to 5. Row 2 is delivered and row 3 has outlived its 60
    // seconds since time 100. Row 4 was created just now with an hour to live. Row 5 has a blob as
    // its body. That leaves ids 1 and 4, in that order.
    run("p",
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
        "('a', 'first', 100, 0, 0), ('b', 'delivered', 100, 0, 1), ('c', 'expired', 100, 60, 0), "
        "('', 'second', " + now + ", 3600, 0), ('d', X'6869', 100, 0, 0)");
    auto rows = spool::pending("p", mirlery());
    ASSERT_TRUE(rows) << rows.error();
    // The blob body cannot be handed over as text; it is left where it is.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].id, 1);
    EXPECT_EQ((*rows)[0].from_id, "a");
    EXPECT_EQ((*rows)[0].body, "first");
    EXPECT_EQ((*rows)[0].created_at, 100);
    EXPECT_EQ((*rows)[1].id, 4);
    EXPECT_EQ((*rows)[1].from_id, "");
    EXPECT_EQ((*rows)[1].body, "second");
}

TEST_F(SpoolTest, MarkDeliveredMarksAllRowsOrNone) {
    for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(spool::enqueue("p", "a", body, mirlery()));
    // An empty list is a success that changes nothing, so a caller need not check for it first.
    EXPECT_TRUE(spool::mark_delivered("p", {}, mirlery()));
    // A row that refuses the update makes the whole batch fail, rows before it included.
    run("p", "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.id = 3 "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Row 1 accepts the update and row 3 refuses it. The count of 3 afterwards shows that the
    // change to row 1 was rolled back too, so a failed batch can be retried as a whole.
    auto refused = spool::mark_delivered("p", {1, 3}, mirlery());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refused");
    EXPECT_EQ(spool::pending_count("p", mirlery()), 3);

    // The trigger is still in place but fires only for id 3, so this batch goes through and leaves
    // one row pending.
    ASSERT_TRUE(spool::mark_delivered("p", {1, 2}, mirlery()));
    EXPECT_EQ(scalar("p", "SELECT COUNT(*) FROM messages WHERE delivered = 1 AND id IN (1, 2)"), 2);
    EXPECT_EQ(spool::pending_count("p", mirlery()), 1);
}

TEST_F(SpoolTest, DrainedRowsKeepTheirFirstNameAndAreRemovedAllOrNone) {
    for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(spool::enqueue("p", "a", body, mirlery()));
    // Becomes row 4 and is already marked delivered. It is never named in a call below, which is
    // how the test shows that remove_drained also sweeps up rows of this kind.
    run("p", "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('old', 'drained before', 1, 1)");
    EXPECT_EQ(spool::name_for_inbox("p", 1, "first", mirlery()), "first");
    // The call returns the name that is stored, not the one offered. A drain that is repeated
    // after an interruption therefore arrives at the same inbox file instead of making a second
    // copy.
    EXPECT_EQ(spool::name_for_inbox("p", 1, "second", mirlery()), "first") << "the first name stays";
    EXPECT_FALSE(spool::name_for_inbox("p", 99, "x", mirlery())) << "no such row";
    auto rows = spool::pending("p", mirlery());
    ASSERT_TRUE(rows);
    // Three and not four, because the delivered row is not pending. Row 2 has not been given a
    // name, so its field is empty.
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].inbox_name, "first");
    EXPECT_EQ((*rows)[1].inbox_name, std::nullopt);

    run("p", "CREATE TRIGGER refuse BEFORE DELETE ON messages WHEN OLD.id = 3 "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto refused = spool::remove_drained("p", {1, 3}, mirlery());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refused");
    // Nothing was removed, not even row 1 or the delivered row 4: the bodies add up to 3 + 3 + 5 +
    // 14 = 25 characters.
    EXPECT_EQ(spool::totals("p", mirlery()), (Totals{4, 25}));

    ASSERT_TRUE(spool::remove_drained("p", {1, 2}, mirlery()));
    // The row an older drain only marked goes too: the capacity check counts what waits.
    EXPECT_EQ(spool::totals("p", mirlery()), (Totals{1, 5}));
    EXPECT_EQ(spool::pending_count("p", mirlery()), 1);
}

// Each slice is a row limit followed by a byte budget, and the budget is checked before a row is
// taken. With 20, rows 1 and 3 bring the sum to 20 and the taking stops. With 21, the sum of 20 is
// still below the budget, so row 4 is taken too and the slice ends at 30 bytes. The blob in row 2
// uses up neither limit.
TEST_F(SpoolTest, ASliceTakenForTheInboxIsBoundedAndNamedDurably) {
    // Rows of 10 bytes each (sender and body); the second holds a blob, the third has a name.
    const struct {
        const char* name;
        SpoolSlice slice;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"the row count bounds it; a row of the wrong type does not count", {2, 1 << 20}, {1, 3}},
        {"one row however small the byte budget", {10, 1}, {1}},
        {"no row once the rows read reach the budget", {10, 20}, {1, 3}},
        {"a budget not reached takes one more", {10, 21}, {1, 3, 4}},
        {"everything pending", {10, 1 << 20}, {1, 3, 4, 5}},
    };
    int perch = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "p" + std::to_string(perch++);
        ASSERT_TRUE(spool::open(id, mirlery()));
        run(id,
            "INSERT INTO messages (from_id, body, created_at, inbox_name) VALUES ('a', 'body 1...', 1, NULL), "
            "('a', X'626f64792032', 1, NULL), ('a', 'body 3...', 1, 'kept'), ('a', 'body 4...', 1, NULL), "
            "('a', 'body 5...', 1, NULL)");
        std::vector<std::int64_t> named;
        // The callback supplies a name for a row that has none. It records the ids it was asked
        // about, so the test can prove that it was not called for row 3.
        auto rows = spool::take_for_inbox(id, mirlery(), c.slice, [&](std::int64_t row) {
            named.push_back(row);
            return "n" + std::to_string(row);
        });
        ASSERT_TRUE(rows) << rows.error();
        std::vector<std::int64_t> ids;
        for (const SpoolRow& row : *rows) {
            ids.push_back(row.id);
            EXPECT_EQ(row.inbox_name, row.id == 3 ? "kept" : "n" + std::to_string(row.id));
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(std::ranges::count(named, 3), 0) << "a row keeps the name it has";
        // The names are in the file, for a drain cut short to find again.
        for (const std::int64_t row : c.ids) {
            // Read through a separate connection, so a name that existed only in the returned
            // rows, or in a transaction not yet committed, would not be found.
            EXPECT_EQ(scalar(id, "SELECT COUNT(*) FROM messages WHERE id = " + std::to_string(row) +
                                     " AND inbox_name = '" + (row == 3 ? "kept" : "n" + std::to_string(row)) + "'"),
                      1);
        }
        // Rows outside the slice must not be named. Row 3 has its name from the start, so it adds
        // one when the slice left it out: for ids {1} the file holds two names, those of rows 1
        // and 3.
        EXPECT_EQ(scalar(id, "SELECT COUNT(*) FROM messages WHERE inbox_name IS NOT NULL"),
                  static_cast<std::int64_t>(c.ids.size()) + (std::ranges::count(c.ids, 3) == 0));
    }
}

TEST_F(SpoolTest, TotalsCountCharactersNotBytes) {
    ASSERT_TRUE(spool::enqueue("p", "a", "h\xC3\xA9llo", mirlery()));  // 5 characters, 6 bytes
    ASSERT_TRUE(spool::enqueue("p", "a", "ab", mirlery()));
    // 5 + 2 characters make 7; counting bytes would give 8.
    EXPECT_EQ(spool::totals("p", mirlery()), (Totals{2, 7}));
}

// Collects the paths below the root, so two calls can be compared to see whether anything was
// created or removed in between.
std::set<fs::path> tree(const fs::path& root) {
    std::set<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(entry.path());
    return paths;
}

TEST_F(SpoolTest, RefusedIdsNeverReachTheFileSystem) {
    // The mirlery is created before the first snapshot, so that its own creation cannot appear as
    // a difference. The snapshot starts above the home directory, to catch an id that climbs out
    // of the mirlery with "..".
    fs::create_directories(mirlery());
    const fs::path root = home().parent_path();
    const auto before = tree(root);
    // The last id needs its explicit length of 3: built from the literal alone, the string would
    // end at the zero byte and be the valid id "a".
    const std::string ids[] = {"",    ".",    "..", "../escape",
                               "a/b", "a\\b", "C:", std::string("a\0b", 3)};
    for (const std::string& id : ids) {
        EXPECT_FALSE(spool::open(id, mirlery())) << id;
        EXPECT_FALSE(spool::pending_count(id, mirlery())) << id;
        EXPECT_FALSE(spool::enqueue(id, "f", "b", mirlery())) << id;
        EXPECT_FALSE(spool::totals(id, mirlery())) << id;
    }
    EXPECT_EQ(tree(root), before);
}

TEST_F(SpoolTest, PerchDirectoryThatCannotBeCreatedGivesTheSystemMessage) {
    // A regular file stands where the mirlery directory should be, so creating the perch below it
    // fails with ENOTDIR, whose system text is expected unchanged.
    write_file(mirlery(), "not a directory");
    auto result = spool::pending_count("p", mirlery());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Not a directory");
}

TEST_F(SpoolTest, GarbageFileIsADatabaseError) {
    // The file has a plausible size but no SQLite header. SQLite notices this when it first reads
    // the file, and both calls must pass its message on instead of starting afresh over the file.
    write_file(spool_file("p"), std::string(4096, 'x'));
    auto pending = spool::pending_count("p", mirlery());
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error(), "file is not a database");
    auto totals = spool::totals("p", mirlery());
    ASSERT_FALSE(totals);
    EXPECT_EQ(totals.error(), "file is not a database");
}

// Several processes queue into one perch at the same moment, including the very first
// open that creates the perch, its spool and the schema: every call must succeed and every
// row must land.
class SpoolConcurrencyTest : public SpoolTest, public ::testing::WithParamInterface<const char*> {};

// The "missing perch" setup prepares nothing, so the children race to create the directory, file
// and schema. With "existing" they race only on inserts, and with "old format" they also race to
// upgrade the table.
TEST_P(SpoolConcurrencyTest, EveryProcessEnqueuesEveryRow) {
    constexpr int kProcesses = 8;
    constexpr int kRowsEach = 20;
    const std::string setup = GetParam();
    if (setup == "existing") {
        ASSERT_TRUE(spool::open("p", mirlery()));
    }
    if (setup == "old format") {
        run("p",
            "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT "
            "NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds "
            "INTEGER NOT NULL DEFAULT 0)");
    }

    // This runs in the child processes, where a gtest failure would not reach the parent's
    // results. Errors therefore go to stderr and into the return value. The loop carries on after
    // a failed row, so that one run shows every row that failed.
    const auto enqueue_all = [&](int child) {
        bool ok = true;
        for (int row = 0; row < kRowsEach; ++row) {
            auto done = spool::enqueue("p", "child" + std::to_string(child), std::to_string(row),
                                       mirlery());
            if (!done) {
                std::fprintf(stderr, "child %d row %d: %s\n", child, row, done.error().cause.c_str());
                ok = false;
            }
        }
        return ok && spool::pending_count("p", mirlery()).has_value();
    };
    EXPECT_EQ(testing_support::failures_when_run_at_once(kProcesses, enqueue_all), 0);
    EXPECT_EQ(spool::totals("p", mirlery())->rows, kProcesses * kRowsEach);
    // Each pair, such as "child3:7", is written once, so 8 * 20 = 160 distinct pairs together with
    // 160 rows means that none was lost and none was stored twice.
    EXPECT_EQ(scalar("p", "SELECT COUNT(DISTINCT from_id || ':' || body) FROM messages"),
              kProcesses * kRowsEach);
}

INSTANTIATE_TEST_SUITE_P(Setups, SpoolConcurrencyTest,
                         ::testing::Values("missing perch", "existing", "old format"),
                         [](const auto& param_info) {
                             // gtest does not accept spaces in the names of parameterized tests,
                             // so "missing perch" becomes "missingperch".
                             std::string name = param_info.param;
                             std::erase(name, ' ');
                             return name;
                         });

}  // namespace
