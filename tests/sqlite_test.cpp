#include "common/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace common;

namespace {

class SharedConnectionTest : public testing_support::TempHome {
protected:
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
        Db db = shared();
        ASSERT_TRUE(exec(db.get(), "CREATE TABLE IF NOT EXISTS t (n INTEGER, pad TEXT)"));
        const std::string sql =
            "INSERT INTO t VALUES (" + std::to_string(n) + ", printf('%.2000c', 'x'))";
        ASSERT_TRUE(exec(db.get(), sql.c_str()));
    }

    std::int64_t rows_seen_by_a_plain_connection() const {
        auto db = open_plain(file());
        EXPECT_TRUE(db) << db.error();
        return db ? std::stoll(text_of(db->get(), "SELECT COUNT(*) FROM t")) : -1;
    }
};

TEST_F(SharedConnectionTest, SettingsOfEveryConnection) {
    Db db = shared();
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
    EXPECT_LT(largest, 100u * (4096 + 24)) << "log of " << largest << " bytes";
    EXPECT_EQ(rows_seen_by_a_plain_connection(), kRows);
}

TEST_F(SharedConnectionTest, AReaderInTheWayLeavesTheLogForALaterCommit) {
    insert_one(0);
    Db reader = shared();
    ASSERT_TRUE(exec(reader.get(), "BEGIN"));
    ASSERT_EQ(text_of(reader.get(), "SELECT COUNT(*) FROM t"), "1");

    for (int n = 1; n <= 100; ++n) insert_one(n);
    EXPECT_EQ(text_of(reader.get(), "SELECT COUNT(*) FROM t"), "1") << "the reader's view moved";
    const auto held = fs::file_size(log());
    EXPECT_GT(held, 64u * 4096) << "the log was emptied under an open reader";

    ASSERT_TRUE(exec(reader.get(), "COMMIT"));
    insert_one(101);
    EXPECT_LT(fs::file_size(log()), held);
    EXPECT_EQ(rows_seen_by_a_plain_connection(), 102);
}

}  // namespace
