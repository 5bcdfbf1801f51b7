/*
 * Builds small homes on disk (perches, pid files, registries, spools, inboxes), runs the doctor's
 * checks on them and compares every finding as one line of text. The fixture sets MIRL and LIVE so
 * that the environment check passes unless a test changes them, and puts the old values back
 * afterwards. Tests of a repairing check call it without fix first and look that nothing changed,
 * then with fix, and then examine what is left on disk. The last tests go through doctor_result,
 * which runs the checks as one series, so there the order of the lines and the pass, warn and fail
 * counts matter too.
 */
#include "mirl/doctor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/mirlery.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "support/child_process.hpp"
#include "support/loopback_listener.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace mirl;
using testing_support::info_json;
using testing_support::write_file;

namespace {

// "name | status | detail": one string per finding, so a mismatch prints readably.
std::string show(const CheckResult& r) {
    return r.name + " | " + std::string(to_string(r.status)) + " | " + r.detail;
}
// The runner's checks carry their status as text already. Printing them in the same form lets one
// list of expected lines serve for single checks and for whole runs.
std::string show(const common::DoctorCheck& c) { return c.name + " | " + c.status + " | " + c.detail; }

// Keeps the order of the findings, which the runner tests rely on; where the order comes from a
// directory, use sorted instead.
template <typename T>
std::vector<std::string> shown(const std::vector<T>& results) {
    std::vector<std::string> out;
    for (const T& r : results) out.push_back(show(r));
    return out;
}

// For checks whose findings follow the directory listing, which has no fixed order.
template <typename T>
std::vector<std::string> sorted(const std::vector<T>& results) {
    // Sorts the printed lines, so expected lists must be in byte order: "pid:.psyche-wrapper-.pid"
    // comes before "pid:.psyche-wrapper-7.pid" because '.' is below '7'.
    auto out = shown(results);
    std::ranges::sort(out);
    return out;
}

using Lines = std::vector<std::string>;

// Ends the detail of the environment check only when a variable is missing; the pass detail goes
// without it.
const std::string kRestartHint = " (restart Claude Code to re-run the SessionStart hook)";

// Gives each test its own home and a known environment. The helpers write the registry and the
// spools through the same database layer that the program has, so the checks read real files.
class DoctorTest : public testing_support::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        for (auto& [name, saved] : saved_env_) {
            // Copied into a string at once, because the pointer from getenv may no longer hold
            // after the setenv calls below.
            if (const char* value = std::getenv(name)) saved = value;
        }
        ::setenv("MIRL", "me", 1);
        ::setenv("LIVE", "1", 1);
    }
    void TearDown() override {
        for (const auto& [name, saved] : saved_env_) {
            // A variable that was not set before must be unset again: setting it to an empty text
            // would not be the same, as the environment check counts an empty value as set.
            if (saved) ::setenv(name, saved->c_str(), 1);
            else ::unsetenv(name);
        }
        // The base goes last here as it went first in SetUp, so the temporary home outlasts
        // everything this class does.
        TempHome::TearDown();
    }

    fs::path status() const { return home() / "status"; }
    fs::path registry() const { return mirlery() / ".registry"; }

    // One row for make_registry. The started column is not offered, since every row gets the same
    // text there.
    struct Row {
        std::string id;
        std::string address;
        std::string pid;  // an SQL literal, so that rows of the wrong type can be stored too
    };
    // A registry as the agents write it: the agents table and the given rows.
    void make_registry(const std::vector<Row>& rows) const {
        // The helpers that use ASSERT_* return void, as those macros need. A failed one leaves
        // only the helper, and the test that called it goes on.
        fs::create_directories(mirlery());
        auto db = common::open_plain(registry());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(common::exec(db->get(),
                                 "CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, "
                                 "pid INTEGER NOT NULL, started TEXT NOT NULL)"));
        for (const Row& row : rows) {
            // The id and address are quoted here but the pid is not, so "42" is stored as a number
            // and "'abc'" as text: SQLite keeps a text that is no number as it is, even in an
            // INTEGER column.
            const std::string sql = "INSERT INTO agents VALUES ('" + row.id + "', '" + row.address +
                                    "', " + row.pid + ", 'today')";
            ASSERT_TRUE(common::exec(db->get(), sql.c_str())) << sql;
        }
    }
    std::vector<std::string> registry_ids() const {
        std::vector<std::string> ids;
        auto db = common::open_plain(registry());
        // Ordered by id, so that tests can compare with a fixed list whatever the order of
        // insertion.
        auto stmt = common::prepare(db.value().get(), "SELECT id FROM agents ORDER BY id");
        while (stmt.value().step().value()) ids.push_back(stmt->column_text(0).value());
        return ids;
    }

    // A spool with `count` rows whose bodies add up to `total` characters (all in the first).
    void fill_spool(const std::string& id, int count, std::int64_t total) const {
        // The count and the size can be chosen apart: 101 and 2048 give one body of 2048
        // characters and 100 empty ones. With a count of 0 nothing is stored, whatever the total.
        fs::create_directories(mirlery());
        auto db = common::spool::open(id, mirlery());
        ASSERT_TRUE(db) << db.error();
        // One transaction for all rows, so that a hundred inserts do not each wait for their own
        // commit.
        ASSERT_TRUE(common::exec(db->get(), "BEGIN"));
        for (int i = 0; i < count; ++i) {
            auto insert = common::prepare(
                db->get(), "INSERT INTO messages (from_id, body, created_at) VALUES ('x', ?1, 0)");
            ASSERT_TRUE(insert);
            const std::string body(i == 0 ? static_cast<std::size_t>(total) : 0, 'b');
            ASSERT_TRUE(insert->bind_text(1, body));
            ASSERT_TRUE(insert->step());
        }
        ASSERT_TRUE(common::exec(db->get(), "COMMIT"));
    }

private:
    // The names here drive both the saving and the restoring. An empty optional means that the
    // variable was not set when the test began.
    std::pair<const char*, std::optional<std::string>> saved_env_[2] = {{"MIRL", {}},
                                                                         {"LIVE", {}}};
};

// Accepted is white space, at most one plus sign, decimal digits and white space again, up to the
// largest unsigned 32-bit number. 4294967296 gives nothing instead of wrapping round to 0, and
// "-0" is refused for its sign although its value would fit.
TEST(DoctorFormatTest, WrapperPidParsing) {
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {"123", 123},
        {" 123\n", 123},
        {"\t+0042\r\n", 42},
        {"\xC2\xA0" "7\xE2\x80\x83", 7},  // no-break space and em space are white space too
        {"0", 0},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"", std::nullopt},
        {"  \n", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"+ 1", std::nullopt},
        {"1 2", std::nullopt},
        {"12a", std::nullopt},
        {"abc", std::nullopt},
        {"0x10", std::nullopt},
    };
    // The quotes in the message make white space and the empty text visible when a case fails.
    for (const auto& [text, pid] : cases) EXPECT_EQ(parse_wrapper_pid(text), pid) << "'" << text << "'";
}

TEST(DoctorFormatTest, CheckStatusNames) {
    EXPECT_EQ(to_string(CheckStatus::Pass), "pass");
    EXPECT_EQ(to_string(CheckStatus::Warn), "warn");
    EXPECT_EQ(to_string(CheckStatus::Fail), "fail");
    // A value outside the enumeration reads as a failure, so a status that nobody named cannot
    // pass for a good one.
    EXPECT_EQ(to_string(static_cast<CheckStatus>(42)), "fail");
}

// The figure is the size divided by 1024. Exact halves show the rule: 512 is 0.5 and gives 0, 1536
// is 1.5 and gives 2, 2560 is 2.5 and gives 2, 3584 is 3.5 and gives 4. One more than a half goes
// up, as 513 gives 1.
TEST(DoctorFormatTest, KbFigureRoundsHalfToEven) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0"},       {511, "0"},     {512, "0"},     {513, "1"},       {1536, "2"},
        {2048, "2"},    {2560, "2"},    {3584, "4"},    {512000, "500"},  {512001, "500"},
        {1023, "1"},    {5632, "6"},
    };
    for (const auto& [total, kb] : cases) EXPECT_EQ(kb_figure(total), kb) << total;
}

TEST_F(DoctorTest, LayoutNamesTheMissingSubdirectoriesInOrder) {
    struct Case {
        const char* name;
        std::vector<const char*> dirs;
        std::vector<const char*> files;
        std::string expected;  // the detail's "at <home>" is added below for a pass
    };
    // Whatever exists under the name counts, even a plain file. The missing ones are listed in the
    // check's own order, and psyches/tracked is reported as a whole path even when psyches is
    // there.
    const Case cases[] = {
        {"all five", {"mirlery", "psyches/tracked", "pulses", "status", "logs_latest"}, {},
         "pass | all subdirectories present at "},
        {"a file counts", {"mirlery", "psyches/tracked", "status", "logs_latest"}, {"pulses"},
         "pass | all subdirectories present at "},
        {"only the two created ones", {"mirlery", "status"}, {},
         "fail | missing: psyches/tracked, pulses, logs_latest"},
        {"psyches without tracked", {"mirlery", "psyches", "pulses", "status", "logs_latest"}, {},
         "fail | missing: psyches/tracked"},
        {"no home yet", {}, {}, "fail | missing: mirlery, psyches/tracked, pulses, status, logs_latest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a home, so the check has to make it itself in the case that
        // creates nothing.
        fs::remove_all(home());
        for (const char* dir : c.dirs) fs::create_directories(home() / dir);
        for (const char* file : c.files) write_file(home() / file, "");
        std::string expected = "vesk layout | " + c.expected;
        if (expected.ends_with(" at ")) expected += home().string();
        EXPECT_EQ(show(check_layout()), expected);
    }
    // The check made the missing home, and nothing in it.
    EXPECT_TRUE(fs::is_directory(home()));
    // This holds because the last case creates no entries. With another case at the end, its
    // directories would still be here.
    EXPECT_TRUE(fs::is_empty(home()));
}

TEST_F(DoctorTest, EnvVarsNeedBothAsValidText) {
    // An empty optional means unset, and an empty text means set to nothing; the check tells the
    // two apart.
    struct Case {
        std::optional<std::string> mirl;
        std::optional<std::string> live;
        std::string expected;
    };
    // Being set is enough, even to an empty text, but bytes that are not valid UTF-8 count as
    // missing.
    const Case cases[] = {
        {"me", "1", "pass | $MIRL and $LIVE both set"},
        {"", "", "pass | $MIRL and $LIVE both set"},
        {{}, {}, "warn | missing: $MIRL, $LIVE" + kRestartHint},
        {"me", {}, "warn | missing: $LIVE" + kRestartHint},
        {{}, "1", "warn | missing: $MIRL" + kRestartHint},
        {"\xff\xfe", "1", "warn | missing: $MIRL" + kRestartHint},
    };
    for (const Case& c : cases) {
        // Both variables are set or unset in every round, since the fixture and the round before
        // leave values behind.
        c.mirl ? ::setenv("MIRL", c.mirl->c_str(), 1) : ::unsetenv("MIRL");
        c.live ? ::setenv("LIVE", c.live->c_str(), 1) : ::unsetenv("LIVE");
        EXPECT_EQ(show(check_env_vars()), "env vars | " + c.expected);
    }
}

TEST_F(DoctorTest, NoPidFilesGiveOnlyTheSummary) {
    EXPECT_EQ(shown(check_pid_files(false)), Lines{"pid files | pass | 0 wrapper pid files, all alive"});
    // The check makes the status directory when it is absent, even without fix.
    EXPECT_TRUE(fs::is_directory(status()));
}

// A file is judged by the number parsed from it, not by its text: "+000" before the digits and
// white space around them lead to the same pid in the detail. The name may also have nothing
// between the last dash and ".pid".
TEST_F(DoctorTest, DeadWrapperPidFilesWarnAndAreRemovedOnlyWithFix) {
    const std::uint32_t dead = testing_support::dead_pid();
    const std::string n = std::to_string(dead);
    write_file(status() / ".psyche-wrapper-7.pid", " " + n + "\n");
    write_file(status() / ".psyche-wrapper-.pid", "+000" + n);
    // This process's own pid is sure to be alive while the test runs.
    write_file(status() / ".psyche-wrapper-live.pid", std::to_string(::getpid()));

    // With dead files found there is neither a summary line nor a line for the live one.
    EXPECT_EQ(sorted(check_pid_files(false)), (Lines{
                  "pid:.psyche-wrapper-.pid | warn | dead pid " + n,
                  "pid:.psyche-wrapper-7.pid | warn | dead pid " + n,
              }));
    EXPECT_TRUE(fs::exists(status() / ".psyche-wrapper-7.pid"));
    EXPECT_TRUE(fs::exists(status() / ".psyche-wrapper-.pid"));

    EXPECT_EQ(sorted(check_pid_files(true)), (Lines{
                  "pid:.psyche-wrapper-.pid | warn | dead pid " + n + " -- removed",
                  "pid:.psyche-wrapper-7.pid | warn | dead pid " + n + " -- removed",
              }));
    EXPECT_FALSE(fs::exists(status() / ".psyche-wrapper-7.pid"));
    EXPECT_FALSE(fs::exists(status() / ".psyche-wrapper-.pid"));
    EXPECT_TRUE(fs::exists(status() / ".psyche-wrapper-live.pid"));

    // Once the dead files are gone the summary is back, and it counts the live file alone.
    EXPECT_EQ(shown(check_pid_files(true)), Lines{"pid files | pass | 1 wrapper pid files, all alive"});
}

// Ignored means three things here: no warning, not counted in the summary, and not removed even
// with fix.
TEST_F(DoctorTest, PidFilesWithOtherNamesOrUnreadablePidsAreIgnored) {
    const std::string dead = std::to_string(testing_support::dead_pid());
    // The first six have a fitting name but contents that are no pid. The last four hold a dead
    // pid, so only the name keeps them from being reported and removed.
    const std::pair<std::string, std::string> files[] = {
        {".psyche-wrapper-letters.pid", "abc"},
        {".psyche-wrapper-negative.pid", "-" + dead},
        {".psyche-wrapper-huge.pid", "4294967296"},
        {".psyche-wrapper-empty.pid", ""},
        {".psyche-wrapper-two.pid", dead + " " + dead},
        {".psyche-wrapper-bytes.pid", dead + "\xff"},
        {"psyche-wrapper-nodot.pid", dead},
        {".psyche-wrapper-ext.txt", dead},
        {".psyche-wrapper-ext.pid.bak", dead},
        {".psyche-wrapper\xff.pid", dead},
    };
    for (const auto& [name, content] : files) write_file(status() / name, content);
    // A directory fits the name pattern too, but there is no pid to read from it.
    fs::create_directories(status() / ".psyche-wrapper-dir.pid");
    // A FIFO would block a plain read forever.
    ASSERT_EQ(::mkfifo((status() / ".psyche-wrapper-fifo.pid").c_str(), 0600), 0);

    for (bool fix : {false, true}) {
        EXPECT_EQ(shown(check_pid_files(fix)),
                  Lines{"pid files | pass | 0 wrapper pid files, all alive"});
    }
    for (const auto& [name, content] : files) EXPECT_TRUE(fs::exists(status() / name)) << name;
}

TEST_F(DoctorTest, EmptyMirleryHasNoStalePerchesAndNoFullSpools) {
    EXPECT_EQ(shown(check_stale_perches(false)), Lines{"stale perches | pass | 0 active, 0 stale"});
    EXPECT_EQ(shown(check_spool_capacity()), Lines{"spool capacity | pass | all spools within limits"});
}

// A perch with a ready file is active when its pid or its parent's pid is alive, and stale
// otherwise. Missing or unreadable info counts as dead, and so does a pid stored as text, even
// though it is the number of a live process.
TEST_F(DoctorTest, ReadyPerchesWithoutLiveProcessesAreStale) {
    const std::string own = std::to_string(::getpid());
    const std::string dead = std::to_string(testing_support::dead_pid());
    struct Perch {
        const char* id;
        bool ready;
        std::string info;  // empty: no info.json
    };
    // The first argument of info_json is the pid and the third the parent's, so "parent-lives" is
    // kept active by its parent alone. "not-ready" is neither active nor stale, which the summary
    // at the end shows by counting 2 active.
    const Perch perches[] = {
        {"no-info", true, ""},
        {"unreadable-info", true, "{"},
        {"pid-as-text", true, info_json("\"" + own + "\"", "live")},
        {"both-dead", true, info_json(dead, "live", dead)},
        {"pid-lives", true, info_json(own, "live")},
        {"parent-lives", true, info_json(dead, "live", own)},
        {"not-ready", false, info_json(dead, "live")},
    };
    for (const Perch& p : perches) {
        const fs::path perch = make_perch(p.id);
        if (p.ready) write_file(perch / "ready", "");
        if (!p.info.empty()) write_file(perch / "info.json", p.info);
    }
    // A plain file among the perches must not be taken for one.
    write_file(mirlery() / "a-file", "");

    // Listed in sorted order, as the comparison below sorts the findings.
    const auto stale = [](const std::string& detail) {
        return Lines{
            "perch:both-dead | warn | " + detail,
            "perch:no-info | warn | " + detail,
            "perch:pid-as-text | warn | " + detail,
            "perch:unreadable-info | warn | " + detail,
        };
    };
    EXPECT_EQ(sorted(check_stale_perches(false)), stale("stale (pid + parent_pid dead)"));
    EXPECT_TRUE(fs::exists(mirlery() / "no-info" / "ready"));

    EXPECT_EQ(sorted(check_stale_perches(true)), stale("stale -- removed ready file"));
    for (const Perch& p : perches) {
        const fs::path perch = mirlery() / p.id;
        // The two perches with a live process are known by the end of their id, so a new live case
        // needs an id ending in "-lives". For "not-ready" the answer is false as well, because it
        // never had the file.
        const bool active = std::string_view(p.id).ends_with("-lives");
        EXPECT_EQ(fs::exists(perch / "ready"), active) << p.id;
        // The repair takes the ready file only; the perch and its info.json stay.
        EXPECT_TRUE(fs::is_directory(perch)) << p.id;
        EXPECT_EQ(fs::exists(perch / "info.json"), !p.info.empty()) << p.id;
    }

    EXPECT_EQ(shown(check_stale_perches(true)), Lines{"stale perches | pass | 2 active, 0 stale"});
}

TEST_F(DoctorTest, OnlyPerchesWithAcceptedIdsAreCheckedAndOnlyAReadyFileIsRemoved) {
    // Names that send and stop refuse as ids are skipped, as list skips them.
    for (const char* refused : {"C:", "a\\b"}) write_file(mirlery() / refused / "ready", "");
    // A directory called ready marks the perch as ready just as a file does, and without info.json
    // nothing shows it to be alive.
    fs::create_directories(mirlery() / "ready-dir" / "ready");

    EXPECT_EQ(shown(check_stale_perches(true)),
              Lines{"perch:ready-dir | warn | stale -- removed ready file"});
    EXPECT_TRUE(fs::is_directory(mirlery() / "ready-dir" / "ready"));
    for (const char* refused : {"C:", "a\\b"}) {
        EXPECT_TRUE(fs::exists(mirlery() / refused / "ready")) << refused;
    }
    EXPECT_EQ(shown(check_spool_capacity()), Lines{"spool capacity | pass | all spools within limits"});
    // The spool check passes over refused names too, and so leaves no database in their
    // directories.
    EXPECT_FALSE(fs::exists(mirlery() / "C:" / "spool.db"));
}

// A registry without usable rows passes, whether the file, the table or the rows are lacking. Only
// a registry that cannot be opened at all is a failure.
TEST_F(DoctorTest, RegistryWithoutRows) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string expected;
    };
    const Case cases[] = {
        {"no file", [] {}, "pass | no registry database (normal if never used TCP)"},
        {"no agents table",
         [this] {
             auto db = common::open_plain(registry());
             ASSERT_TRUE(db && common::exec(db->get(), "CREATE TABLE other (x)"));
         },
         "pass | empty registry (no agents table)"},
        {"not a database", [this] { write_file(registry(), std::string(4096, 'x')); },
         "pass | empty registry (no agents table)"},
        {"empty table", [this] { make_registry({}); }, "pass | no entries"},
        {"rows that do not read",
         [this] {
             // The pids -1 and 4294967296 lie outside the unsigned 32-bit range and 'abc' is no
             // number. Such rows are passed over and not called stale, so the result is the same
             // as for an empty table.
             make_registry({{"negative", "127.0.0.1:1", "-1"},
                            {"too-big", "127.0.0.1:1", "4294967296"},
                            {"text-pid", "127.0.0.1:1", "'abc'"},
                            {"blob-address", "127.0.0.1:1", "1"}});
             // make_registry quotes addresses as text, so the blob has to be put in afterwards;
             // this row's pid is a good one, and only the address keeps it from being read.
             ASSERT_TRUE(common::exec(common::open_plain(registry())->get(),
                                      "UPDATE agents SET address = x'00' WHERE id = 'blob-address'"));
         },
         "pass | no entries"},
        {"a directory", [this] { fs::create_directories(registry()); },
         "fail | cannot open registry: unable to open database file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each setup gets an empty mirlery, since some leave a file and one a directory at the
        // registry's path.
        fs::remove_all(mirlery());
        fs::create_directories(mirlery());
        c.setup();
        EXPECT_EQ(show(check_registry(false)), "registry | " + c.expected);
    }
    fs::remove_all(mirlery());
    // Opening an SQLite database usually creates the file, so this makes sure that looking for a
    // registry, even with fix, leaves none behind.
    EXPECT_EQ(show(check_registry(true)),
              "registry | pass | no registry database (normal if never used TCP)");
    EXPECT_FALSE(fs::exists(registry()));
}

TEST_F(DoctorTest, RegistryRowIsHealthyWhenItsProcessLivesAndItsAddressAnswers) {
    testing_support::LoopbackListener listener;
    make_registry({{"a1", listener.address(), std::to_string(::getpid())}});
    EXPECT_EQ(show(check_registry(false)), "registry | pass | 1 entries, all healthy");
    // The probe only connects: the agent sees a connection that ends without a message.
    ASSERT_TRUE(listener.wait_for_connections(1));
    // One empty text stands for one connection on which nothing was sent.
    EXPECT_EQ(listener.received(), Lines{""});
}

TEST_F(DoctorTest, RegistryAddressThatIsNotALoopbackIpAddressIsStaleAndNeverProbed) {
    testing_support::LoopbackListener listener;
    const std::string port = std::to_string(listener.port());
    // 0.0.0.0 is no loopback address, yet a connection to it reaches this machine's listener.
    for (const std::string& address : {"localhost:" + port, "0.0.0.0:" + port}) {
        SCOPED_TRACE(address);
        fs::remove_all(mirlery());
        // The pid is this live process, so only the address can make the row stale.
        make_registry({{"a1", address, std::to_string(::getpid())}});
        EXPECT_EQ(show(check_registry(false)), "registry | warn | 0 alive, 1 stale");
    }
    // Waits up to 300 milliseconds for a connection and expects none; the listener is the same in
    // both rounds, so this covers both addresses.
    EXPECT_FALSE(listener.wait_for_connections(1, std::chrono::milliseconds(300)));
}

// The rows pair a live or dead process with an address that answers or refuses. Only the row good
// in both is alive, hence 1 alive and 3 stale, but what is deleted depends on the pid alone:
// "dead-listening" goes although its address answers.
TEST_F(DoctorTest, RegistryFixPrunesOnlyRowsWhoseProcessIsDead) {
    testing_support::LoopbackListener listener;
    const std::string own = std::to_string(::getpid());
    const std::string dead = std::to_string(testing_support::dead_pid());
    const std::string refused = testing_support::loopback_address(testing_support::unused_loopback_port());
    make_registry({
        {"healthy", listener.address(), own},
        {"alive-unreachable", refused, own},
        {"dead-listening", listener.address(), dead},
        {"dead-unreachable", refused, dead},
    });
    EXPECT_EQ(show(check_registry(false)), "registry | warn | 1 alive, 3 stale");
    // Without fix the stale rows are counted and left in place.
    EXPECT_EQ(registry_ids().size(), 4u);

    EXPECT_EQ(show(check_registry(true)), "registry | warn | 1 alive, 3 stale -- cleaned");
    // A live process whose address does not answer stays, although the detail says cleaned.
    EXPECT_EQ(registry_ids(), (Lines{"alive-unreachable", "healthy"}));
}

TEST_F(DoctorTest, SpoolsOverEitherLimitWarnWithTheirSize) {
    struct Case {
        const char* id;
        int count;
        std::int64_t total;
        const char* warning;  // nullptr: within limits
    };
    // Both limits are still allowed themselves: 100 messages with 512000 characters pass, while
    // 101 messages or 512001 characters warn. The shown size is rounded, so 512001 still reads
    // 500KB, and 2560 and 3584 show a half going down to 2 and up to 4.
    const Case cases[] = {
        {"at-limits", 100, 512000, nullptr},
        {"over-count", 101, 2048, "101 messages, 2KB -- consider draining"},
        {"over-total", 1, 512001, "1 messages, 500KB -- consider draining"},
        {"half-down", 101, 2560, "101 messages, 2KB -- consider draining"},
        {"half-up", 101, 3584, "101 messages, 4KB -- consider draining"},
        {"count-only", 101, 0, "101 messages, 0KB -- consider draining"},
    };
    Lines expected;
    for (const Case& c : cases) {
        fill_spool(c.id, c.count, c.total);
        if (c.warning) expected.push_back(std::string("spool:") + c.id + " | warn | " + c.warning);
        // This case must stay first: the check looks at all spools, and one over a limit would
        // take the place of the pass line.
        if (c.id == std::string_view("at-limits")) {
            EXPECT_EQ(shown(check_spool_capacity()),
                      Lines{"spool capacity | pass | all spools within limits"});
        }
    }
    std::ranges::sort(expected);
    EXPECT_EQ(sorted(check_spool_capacity()), expected);
}

TEST_F(DoctorTest, SpoolOfANameThatIsNotUtf8IsCountedWhereItLies) {
    // With 101 messages the spool is one over the limit, so the warning proves that the real one
    // was read; a new, empty spool under the readable name would have passed.
    fill_spool("bad\xff", 101, 0);
    // The byte that is not UTF-8 is shown as U+FFFD, whose three bytes are EF BF BD.
    EXPECT_EQ(shown(check_spool_capacity()),
              Lines{"spool:bad\xEF\xBF\xBD | warn | 101 messages, 0KB -- consider draining"});
    // No second directory under the readable form of the name.
    EXPECT_EQ(std::distance(fs::directory_iterator(mirlery()), fs::directory_iterator()), 1);
}

TEST_F(DoctorTest, TemporariesOfGoneWritersWarnAndAreRemovedOnlyWithFix) {
    const fs::path inbox = mirlery() / "alice" / "inbox";
    write_file(inbox / ".killed.tmp", "half a message");
    write_file(inbox / ".just-made.tmp", "a writer may not have locked it yet");
    write_file(inbox / "1.msg", "hi\n");
    // Made a minute old, because a fresh temporary is left alone; the other one keeps its present
    // time and must survive the repair.
    fs::last_write_time(inbox / ".killed.tmp", fs::file_time_type::clock::now() - std::chrono::minutes(1));
    // An inbox with nothing but delivered messages gives no finding.
    write_file(mirlery() / "bob" / "inbox" / "2.msg", "hi\n");

    const Lines warned{"inbox:alice | warn | 1 temporary files left by writers that are gone"};
    EXPECT_EQ(shown(check_inbox_leftovers(false)), warned);
    EXPECT_TRUE(fs::exists(inbox / ".killed.tmp"));
    EXPECT_EQ(shown(check_inbox_leftovers(true)),
              Lines{"inbox:alice | warn | 1 temporary files left by writers that are gone -- removed"});
    EXPECT_FALSE(fs::exists(inbox / ".killed.tmp"));
    EXPECT_TRUE(fs::exists(inbox / ".just-made.tmp"));
    EXPECT_TRUE(fs::exists(inbox / "1.msg"));
    // Unlike the other checks, this one returns an empty list and no pass line when it finds
    // nothing.
    EXPECT_TRUE(check_inbox_leftovers(true).empty());
}

// The layout check comes first and sees the empty home. The checks after it make mirlery and
// status, so the second run on the same home misses only the other three.
TEST_F(DoctorTest, FirstAndSecondRunOnAnEmptyHome) {
    const auto run = [](const std::string& missing) {
        return Lines{
            "vesk layout | fail | missing: " + missing,
            "env vars | pass | $MIRL and $LIVE both set",
            "stale perches | pass | 0 active, 0 stale",
            "registry | pass | no registry database (normal if never used TCP)",
            "pid files | pass | 0 wrapper pid files, all alive",
            "spool capacity | pass | all spools within limits",
        };
    };
    // These are the missing lists of the first and the second run; nothing is reset between the
    // rounds, and their order matters.
    for (const char* missing : {"mirlery, psyches/tracked, pulses, status, logs_latest",
                                "psyches/tracked, pulses, logs_latest"}) {
        const common::DoctorOutcome outcome = doctor_result(false);
        EXPECT_EQ(shown(outcome.checks), run(missing));
        EXPECT_EQ(outcome.pass_count, 5u);
        EXPECT_EQ(outcome.warn_count, 0u);
        EXPECT_EQ(outcome.fail_count, 1u);
    }
    EXPECT_FALSE(fs::exists(registry()));
}

TEST_F(DoctorTest, RunnerRepairsOnlyWithFix) {
    testing_support::LoopbackListener listener;
    const std::string dead = std::to_string(testing_support::dead_pid());
    // Ready but without info.json, so the perch is stale.
    write_file(make_perch("gone") / "ready", "");
    write_file(status() / ".psyche-wrapper-1.pid", dead);
    make_registry({{"gone", listener.address(), dead}});

    // The expected lines differ only in the three findings that can be repaired. The layout
    // failure is the same in both, as fix does not create the missing subdirectories.
    const auto run = [&](bool fixed) {
        return Lines{
            "vesk layout | fail | missing: psyches/tracked, pulses, logs_latest",
            "env vars | pass | $MIRL and $LIVE both set",
            fixed ? "perch:gone | warn | stale -- removed ready file"
                  : "perch:gone | warn | stale (pid + parent_pid dead)",
            std::string("registry | warn | 0 alive, 1 stale") + (fixed ? " -- cleaned" : ""),
            "pid:.psyche-wrapper-1.pid | warn | dead pid " + dead + (fixed ? " -- removed" : ""),
            "spool capacity | pass | all spools within limits",
        };
    };
    // Run twice, so that a change made without fix would show in the second round.
    for (int i = 0; i < 2; ++i) {
        const common::DoctorOutcome outcome = doctor_result(false);
        EXPECT_EQ(shown(outcome.checks), run(false));
        // The passes are the environment and the spools; the warnings are the perch, the registry
        // and the pid file.
        EXPECT_EQ(outcome.pass_count, 2u);
        EXPECT_EQ(outcome.warn_count, 3u);
        EXPECT_EQ(outcome.fail_count, 1u);
    }
    EXPECT_TRUE(fs::exists(mirlery() / "gone" / "ready"));
    EXPECT_TRUE(fs::exists(status() / ".psyche-wrapper-1.pid"));
    EXPECT_EQ(registry_ids(), Lines{"gone"});

    EXPECT_EQ(shown(doctor_result(true).checks), run(true));
    EXPECT_FALSE(fs::exists(mirlery() / "gone" / "ready"));
    EXPECT_FALSE(fs::exists(status() / ".psyche-wrapper-1.pid"));
    EXPECT_EQ(registry_ids(), Lines{});

    const common::DoctorOutcome after = doctor_result(true);
    // The three repaired checks now pass as well, and the layout remains the one failure.
    EXPECT_EQ(after.pass_count, 5u);
    EXPECT_EQ(after.fail_count, 1u);
}

TEST_F(DoctorTest, RunnerReportsAHomeItCannotUseAsFailures) {
    fs::create_directories(home());
    write_file(home() / "file", "");
    struct Case {
        fs::path vesk_home;
        // Compared by their start only, since the text that follows a failed creation is not laid
        // down here.
        Lines prefixes;  // per check, in series order: "<name> | <status> | <detail start>"
    };
    // Below a plain file no directory can be made, so each check that needs the home fails on the
    // home itself. When the home is the file, the layout check finds it there and reports what is
    // missing, and the others fail one level further down, at mirlery or status.
    const Case cases[] = {
        {home() / "file" / "below",
         {"vesk layout | fail | Failed to create VESK_HOME directory: ",
          "env vars | pass | $MIRL and $LIVE both set",
          "stale perches | fail | Failed to create VESK_HOME directory: ",
          "registry | fail | Failed to create VESK_HOME directory: ",
          "pid files | fail | Failed to create VESK_HOME directory: ",
          "spool capacity | fail | Failed to create VESK_HOME directory: "}},
        {home() / "file",
         {"vesk layout | fail | missing: mirlery, psyches/tracked, pulses, status, logs_latest",
          "env vars | pass | $MIRL and $LIVE both set",
          "stale perches | fail | Failed to create mirlery directory: ",
          "registry | fail | Failed to create mirlery directory: ",
          "pid files | fail | Failed to create status directory: ",
          "spool capacity | fail | Failed to create mirlery directory: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vesk_home);
        ::setenv("VESK_HOME", c.vesk_home.c_str(), 1);
        const common::DoctorOutcome outcome = doctor_result(true);
        const Lines lines = shown(outcome.checks);
        // The loop uses one index for both lists, so a difference in length has to end the test
        // here.
        ASSERT_EQ(lines.size(), c.prefixes.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with(c.prefixes[i])) << lines[i];
        }
        // Only the environment check passes, as it needs no home.
        EXPECT_EQ(outcome.pass_count, 1u);
        EXPECT_EQ(outcome.fail_count, 5u);
    }
    ::unsetenv("VESK_HOME");
    const common::DoctorOutcome outcome = doctor_result(false);
    // With no home known, the series still runs to its end and gives one result for each of its
    // six checks.
    EXPECT_EQ(outcome.checks.size(), 6u);
    EXPECT_EQ(outcome.checks[0].detail, common::kNoHome);
}

}  // namespace
