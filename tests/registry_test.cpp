/*
 * Runs the agent registry, a SQLite table in a file named .registry, against a fresh directory for
 * each test. Rows are mostly inserted as raw SQL, bypassing the registry's own write call, so that
 * values of the wrong type or range can be stored and the readers shown to pass over them. Lookups
 * answer with nothing when they fail, while calls that change the table report an error. The last
 * test starts several processes to check that the file can be created by all of them at once.
 */
#include "common/registry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace common;

namespace {

class RegistryTest : public testing_support::TempHome {
  protected:
    // The base class must run first, as it prepares the home that the directory lies in. The
    // directory is made here because the registry does not create a missing one.
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(mirlery());
    }

    // Rows go in as SQL literals so that tests can store values of any type.
    void add(const std::string& id_sql, const std::string& pid_sql,
             const std::string& address_sql = "'127.0.0.1:5000'") const {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test goes
        // on without the row.
        auto db = registry::open(mirlery());
        ASSERT_TRUE(db) << db.error();
        // The arguments go in unquoted, so text has to bring its own quotes: 'a1' in single quotes
        // is text, 1234 is a number.
        const std::string sql = "INSERT INTO agents (id, address, pid, started) VALUES (" + id_sql +
                                ", " + address_sql + ", " + pid_sql + ", 'now')";
        auto ok = exec(db->get(), sql.c_str());
        ASSERT_TRUE(ok) << sql << ": " << ok.error();
    }

    // The ids stored as text.
    std::set<std::string> ids() const {
        auto db = registry::open(mirlery());
        std::set<std::string> found;
        // Ids of other types are left out, so column_text has a value to give for each row found.
        // A step that fails ends the loop just as the last row does.
        auto stmt = prepare(db->get(), "SELECT id FROM agents WHERE typeof(id) = 'text'");
        while (stmt && stmt->step().value_or(false)) found.insert(*stmt->column_text(0));
        return found;
    }
};

TEST_F(RegistryTest, LookupWithoutAFileCreatesAnEmptyRegistry) {
    EXPECT_EQ(registry::address_of("a1", mirlery()), std::nullopt);
    EXPECT_TRUE(fs::is_regular_file(mirlery() / ".registry"));
    EXPECT_EQ(ids(), std::set<std::string>{});
}

TEST_F(RegistryTest, LooksUpAddressAndPidById) {
    add("'a1'", "1234");
    EXPECT_EQ(registry::address_of("a1", mirlery()), "127.0.0.1:5000");
    EXPECT_EQ(registry::pid_of("a1", mirlery()), 1234u);
    EXPECT_EQ(registry::address_of("a2", mirlery()), std::nullopt);
    EXPECT_EQ(registry::pid_of("a2", mirlery()), std::nullopt);
}

TEST_F(RegistryTest, ValuesOfTheWrongTypeOrRangeAreUnreadable) {
    struct Case {
        const char* pid_sql;
        std::optional<Pid> pid;
    };
    // A pid is readable only as an integer from 0 to 4294967295. SQLite turns stored text or
    // fractions into integers only where nothing is lost, so 12.5 stays a real number and is
    // refused, not rounded.
    const Case cases[] = {
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"-1", std::nullopt},
        {"4294967296", std::nullopt},
        {"'abc'", std::nullopt},  // text that INTEGER affinity cannot turn into a number
        {"12.5", std::nullopt},
        {"X'3132'", std::nullopt},
    };
    // Each case gets its own id, r0, r1 and so on, so no row collides with an earlier one.
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "r" + std::to_string(n++);
        add("'" + id + "'", c.pid_sql);
        EXPECT_EQ(registry::pid_of(id, mirlery()), c.pid) << c.pid_sql;
    }

    add("'blob-address'", "1", "X'3132'");  // TEXT affinity leaves a blob a blob
    EXPECT_EQ(registry::address_of("blob-address", mirlery()), std::nullopt);
}

TEST_F(RegistryTest, PruneRemovesOnlyReadableRowsOfDeadProcesses) {
    EXPECT_TRUE(registry::prune_dead(mirlery()));  // an empty table is fine

    add("'own'", std::to_string(::getpid()));
    add("'dead'", std::to_string(testing_support::dead_pid()));
    add("'zero'", "0");
    add("'negative'", "-1");
    add("'too-big'", "4294967296");
    add("'text'", "'abc'");
    add("X'6964'", "0");  // an id that is not text cannot be named in a delete

    ASSERT_TRUE(registry::prune_dead(mirlery()));
    // The dead pid and pid 0 are readable and not alive, so their rows go. The rows whose pid
    // cannot be read stay, since nothing shows that their process has ended.
    EXPECT_EQ(ids(), (std::set<std::string>{"own", "negative", "too-big", "text"}));
    auto db = registry::open(mirlery());
    // The ids helper sees text ids only, so the row with the blob id needs a count of its own.
    auto blobs = prepare(db->get(), "SELECT COUNT(*) FROM agents WHERE typeof(id) = 'blob'");
    ASSERT_TRUE(blobs && blobs->step().value_or(false));
    EXPECT_EQ(blobs->column_int(0), 1);
}

TEST_F(RegistryTest, RemoveDeletesOnlyTheRowNamedByTheId) {
    add("'a1'", "1");
    add("'a2'", "2");
    // Removing an id that has no row is a success, not an error.
    EXPECT_TRUE(registry::remove("nobody", mirlery()));
    // The id must reach SQLite as a bound value. Pasted into the statement, its OR part would
    // match each row and empty the table.
    EXPECT_TRUE(registry::remove("a2' OR '1'='1", mirlery()));
    EXPECT_EQ(ids(), (std::set<std::string>{"a1", "a2"}));
    EXPECT_TRUE(registry::remove("a2", mirlery()));
    EXPECT_EQ(ids(), std::set<std::string>{"a1"});
}

TEST_F(RegistryTest, UpsertReplacesTheRowAndConditionalRemoveSparesANewerAgent) {
    ASSERT_TRUE(registry::upsert("a1", "127.0.0.1:1", 10, "2026-01-01T00:00:00Z", mirlery()));
    // The same id again must replace address, pid and start time together, leaving a single row
    // with pid 11.
    ASSERT_TRUE(registry::upsert("a1", "127.0.0.1:2", 11, "2026-01-02T00:00:00Z", mirlery()));
    ASSERT_TRUE(registry::upsert("a2' OR '1'='1", "127.0.0.1:3", 12, "t", mirlery()));
    auto db = registry::open(mirlery());
    auto row = prepare(db->get(), "SELECT address, pid, started FROM agents WHERE id = 'a1'");
    ASSERT_TRUE(row && row->step().value_or(false));
    EXPECT_EQ(row->column_text(0), "127.0.0.1:2");
    EXPECT_EQ(row->column_int(1), 11);
    EXPECT_EQ(row->column_text(2), "2026-01-02T00:00:00Z");
    EXPECT_EQ(ids(), (std::set<std::string>{"a1", "a2' OR '1'='1"}));

    // The row now belongs to pid 11, so the call for pid 10 succeeds without deleting anything. An
    // agent that ends late thus cannot remove the entry of its successor.
    EXPECT_TRUE(registry::remove_if_pid("a1", 10, mirlery())) << "an older agent ending";
    EXPECT_EQ(ids(), (std::set<std::string>{"a1", "a2' OR '1'='1"}));
    EXPECT_TRUE(registry::remove_if_pid("a1", 11, mirlery()));
    EXPECT_EQ(ids(), std::set<std::string>{"a2' OR '1'='1"});
}

TEST_F(RegistryTest, MissingDirectoryIsNeverCreated) {
    const fs::path missing = mirlery() / "missing";
    EXPECT_EQ(registry::address_of("a1", missing), std::nullopt);
    EXPECT_EQ(registry::pid_of("a1", missing), std::nullopt);
    // Unlike the lookups above, which only answer with nothing, a removal passes on SQLite's own
    // error text.
    auto removed = registry::remove("a1", missing);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "unable to open database file");
    EXPECT_FALSE(registry::prune_dead(missing));
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(RegistryTest, FileThatIsNotADatabase) {
    // The file lacks the header SQLite looks for, and it must be reported as such, not replaced by
    // a new registry.
    testing_support::write_file(mirlery() / ".registry", std::string(4096, 'x'));
    EXPECT_EQ(registry::address_of("a1", mirlery()), std::nullopt);
    auto pruned = registry::prune_dead(mirlery());
    ASSERT_FALSE(pruned);
    EXPECT_EQ(pruned.error(), "file is not a database");
}

TEST_F(RegistryTest, ReadAllGivesTheReadableRowsAndChangesNothing) {
    {
        // This makes a database without the agents table, and the block closes it again before the
        // registry reads it.
        auto plain = open_plain(registry::file(mirlery()));
        ASSERT_TRUE(plain) << plain.error();
    }
    auto without_table = registry::read_all(mirlery());
    ASSERT_TRUE(without_table) << without_table.error();
    // Success holding nothing means there is no table, which a caller can tell apart from both an
    // error and an empty list.
    EXPECT_EQ(*without_table, std::nullopt);
    EXPECT_EQ(registry::read_all(mirlery()).value_or(std::nullopt), std::nullopt)
        << "reading must not create the table";

    // Only this row is readable in id, address and pid; it also carries the highest pid allowed.
    // Each of the other four fails in exactly one column.
    add("'a1'", "4294967295", "'127.0.0.1:1'");
    add("'negative'", "-1");
    add("'text-pid'", "'abc'");
    add("X'6964'", "1");
    add("'blob-address'", "1", "X'3132'");
    auto rows = registry::read_all(mirlery());
    // Two levels are checked before the rows are used: that the read worked, and that there was a
    // table.
    ASSERT_TRUE(rows && *rows);
    ASSERT_EQ((*rows)->size(), 1u);
    EXPECT_EQ((**rows)[0].id, "a1");
    EXPECT_EQ((**rows)[0].address, "127.0.0.1:1");
    EXPECT_EQ((**rows)[0].pid, 4294967295u);
}

// Several processes that find no registry yet all create it at the same moment.
TEST_F(RegistryTest, ConcurrentFirstOpensAllSucceed) {
    constexpr int kProcesses = 8;
    // No row has this id, and removing a missing row succeeds, so a failure here can only come
    // from opening or creating the registry or from a lock held by another process.
    const auto first_open = [&](int child) {
        auto ok = registry::remove("x", mirlery());
        if (!ok) std::fprintf(stderr, "child %d: %s\n", child, ok.error().c_str());
        return ok.has_value();
    };
    EXPECT_EQ(testing_support::failures_when_run_at_once(kProcesses, first_open), 0);
}

}  // namespace
