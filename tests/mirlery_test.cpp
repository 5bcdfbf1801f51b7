/*
 * Checks how the vesk home directory is picked from environment variables and created, which texts
 * pass as perch and agent ids, and how a perch's files and processes decide whether it is online
 * or stale. The HomeTest cases change variables and then call vesk_home, mirlery_dir or
 * status_dir, so each result depends on the environment at the moment of the call. The
 * PerchPathTest cases build perches under a temporary home and point them at real processes, whose
 * state must hold until the last check. The id tests are plain tables and touch no files.
 */
#include "common/mirlery.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace common;
using testing_support::write_file;

namespace {

class HomeTest : public testing_support::TempHome {
protected:
    // The parent of the temporary home, where tests place other candidate homes beside it.
    fs::path root() const { return home().parent_path(); }
};

TEST_F(HomeTest, VeskHomeIsCreatedWithParentsAndReused) {
    fs::path deep = root() / "a" / "b" / "c";
    ::setenv("VESK_HOME", deep.c_str(), 1);
    // Comparing the result with a plain path also checks success, since an expected that holds an
    // error equals no path.
    ASSERT_EQ(vesk_home(), deep);
    EXPECT_TRUE(fs::is_directory(deep));
    // The second call finds the directory in place, which must not count as a failure to create
    // it.
    EXPECT_EQ(vesk_home(), deep);
    EXPECT_TRUE(fs::is_empty(deep));
}

TEST_F(HomeTest, FallsBackToLocalAppDataThenUserProfile) {
    ::setenv("VESK_HOME", "", 1);
    ::setenv("LOCALAPPDATA", (root() / "local").c_str(), 1);
    // An empty VESK_HOME is passed over. LOCALAPPDATA gets "vesk" appended, whereas VESK_HOME is
    // used exactly as given.
    EXPECT_EQ(vesk_home(), root() / "local" / "vesk");

    ::setenv("LOCALAPPDATA", "", 1);
    ::setenv("USERPROFILE", (root() / "user").c_str(), 1);
    // USERPROFILE stands one level higher than LOCALAPPDATA, so the AppData/Local part is added as
    // well.
    EXPECT_EQ(vesk_home(), root() / "user" / "AppData" / "Local" / "vesk");
    EXPECT_TRUE(fs::is_directory(root() / "user" / "AppData" / "Local" / "vesk"));
}

TEST_F(HomeTest, VariablesThatAreNotUtf8CountAsUnset) {
    ::setenv("VESK_HOME", "\xff\xfe", 1);
    ::setenv("LOCALAPPDATA", (root() / "local").c_str(), 1);
    EXPECT_EQ(vesk_home(), root() / "local" / "vesk");
}

// The rows hold only if LOCALAPPDATA and USERPROFILE yield no home on entry, because those two are
// consulted first and the loop never clears them.
TEST_F(HomeTest, WithoutTheWindowsVariablesThePerUserDataPlaceIsTaken) {
    ::unsetenv("VESK_HOME");
    struct Case {
        const char* name;
        const char* xdg_data_home;  // nullptr: unset; a leading '/' is below root()
        const char* home;
        std::optional<fs::path> expected;  // below root()
    };
    const Case cases[] = {
        {"data home named", "/data", "/user", fs::path("data") / "vesk"},
        {"data home empty", "", "/user", fs::path("user") / ".local" / "share" / "vesk"},
        {"data home relative", "data", "/user", fs::path("user") / ".local" / "share" / "vesk"},
        {"only HOME", nullptr, "/user", fs::path("user") / ".local" / "share" / "vesk"},
        {"HOME empty", nullptr, "", std::nullopt},
        {"nothing", nullptr, nullptr, std::nullopt},
    };
    // Turns "/data" into a path below root(), passes "data" and "" through as they stand, and
    // unsets the variable for nullptr. The joined string is a temporary that lives until setenv
    // returns, and setenv copies it.
    const auto set = [this](const char* name, const char* value) {
        if (!value) ::unsetenv(name);
        else ::setenv(name, value[0] == '/' ? (root().string() + value).c_str() : value, 1);
    };
    for (const Case& c : cases) {
        set("XDG_DATA_HOME", c.xdg_data_home);
        set("HOME", c.home);
        const auto home = vesk_home();
        if (c.expected) {
            EXPECT_EQ(home, root() / *c.expected) << c.name;
            // Three rows expect the same user/.local/share/vesk, so the first of them creates it
            // and the later two find it there.
            EXPECT_TRUE(fs::is_directory(root() / *c.expected)) << c.name;
        } else {
            // Must stop the test on failure, since the next line may read error() only when there
            // is no value.
            ASSERT_FALSE(home) << c.name;
            EXPECT_EQ(home.error(), kNoHome) << c.name;
        }
    }
    // The Windows variables still come first.
    ::setenv("USERPROFILE", (root() / "profile").c_str(), 1);
    EXPECT_EQ(vesk_home(), root() / "profile" / "AppData" / "Local" / "vesk");
}

TEST_F(HomeTest, NoVariableIsAnErrorThatSaysWhatToSetAndCreatesNothing) {
    ::unsetenv("VESK_HOME");
    // Counts the direct children of root(), so a directory newly made there by one of the calls
    // shows up as a different number afterwards.
    auto before = std::distance(fs::directory_iterator(root()), fs::directory_iterator());
    // The braced list makes all three calls before the first check runs, and it compiles only
    // while they share one return type.
    for (auto result : {vesk_home(), mirlery_dir(), status_dir()}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), kNoHome);
        // Checked apart from kNoHome, because the comparison above would hold whatever that
        // constant said.
        EXPECT_NE(result.error().find("VESK_HOME"), std::string::npos);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), before);
}

// Unlike the other two Windows variables, an empty USERPROFILE counts as set: nothing joined with
// AppData/Local/vesk leaves a path relative to the working directory.
TEST_F(HomeTest, EmptyUserProfileGivesARelativeHome) {
    ::unsetenv("VESK_HOME");
    ::setenv("USERPROFILE", "", 1);
    fs::path cwd = fs::current_path();
    // A relative home is created wherever the process stands, so it stands in the temporary tree
    // for the call. The old directory is restored before the checks.
    fs::current_path(root());
    auto home = vesk_home();
    bool created = fs::is_directory(root() / "AppData" / "Local" / "vesk");
    fs::current_path(cwd);
    EXPECT_EQ(home, fs::path("AppData") / "Local" / "vesk");
    EXPECT_TRUE(created);
}

// Only the empty string counts as unset. A blank is not trimmed, so it becomes a relative path of
// one space.
TEST_F(HomeTest, ABlankVeskHomeIsADirectoryNamedByABlank) {
    ::setenv("VESK_HOME", " ", 1);
    fs::path cwd = fs::current_path();
    fs::current_path(root());
    auto home = vesk_home();
    bool created = fs::is_directory(root() / " ");
    fs::current_path(cwd);
    EXPECT_EQ(home, fs::path(" "));
    EXPECT_TRUE(created);
}

TEST_F(HomeTest, CreationFailuresCarryTheirMessageAndTheCause) {
    // A regular file blocks the creation of anything below it, which makes each row fail at a
    // chosen step.
    write_file(root() / "file", "x");
    struct Case {
        const char* vesk_home;
        const char* local;
        std::expected<Path, std::string> (*call)();
        const char* message;
    };
    // The first two rows fail while creating the home itself, below "file". In the last two the
    // home is "file", which vesk_home accepts, so the failure comes from the subdirectory and
    // carries that step's message.
    const Case cases[] = {
        {"file/below", nullptr, vesk_home, "Failed to create VESK_HOME directory: "},
        {"", "file", vesk_home, "Failed to create vesk home directory: "},
        {"file", nullptr, mirlery_dir, "Failed to create mirlery directory: "},
        {"file", nullptr, status_dir, "Failed to create status directory: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ::setenv("VESK_HOME", c.vesk_home[0] ? (root() / c.vesk_home).c_str() : "", 1);
        // The value set by the second row stays for the later ones, where it has no effect because
        // their VESK_HOME is not empty.
        if (c.local) ::setenv("LOCALAPPDATA", (root() / c.local).c_str(), 1);
        auto result = c.call();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
        // Longer than the prefix means that some cause follows it. The cause's wording is left
        // open, as it comes from the system.
        EXPECT_GT(result.error().size(), std::string(c.message).size());
    }
}

// An existing path is not checked for being a directory here. The error appears once something is
// to be created below it.
TEST_F(HomeTest, AFileStandingAsTheHomeIsReturned) {
    write_file(root() / "file", "x");
    ::setenv("VESK_HOME", (root() / "file").c_str(), 1);
    EXPECT_EQ(vesk_home(), root() / "file");
}

TEST_F(HomeTest, EachDirectoryIsCreatedOnlyByItsOwnCall) {
    ASSERT_TRUE(mirlery_dir());
    EXPECT_TRUE(fs::is_directory(home() / "mirlery"));
    // Must come before the status_dir call, which creates this directory.
    EXPECT_FALSE(fs::exists(home() / "status"));
    ASSERT_TRUE(status_dir());
    EXPECT_TRUE(fs::is_directory(home() / "status"));
    for (const char* never : {"psyches", "pulses", "logs_latest"}) {
        EXPECT_FALSE(fs::exists(home() / never)) << never;
    }
}

TEST(PerchIdTest, AcceptsOnlyDirectChildNames) {
    // A letter before a colon reads as a Windows drive, so "C:" and "c:x" are refused while "1:"
    // passes. The NUL row states its length of 3, since the bare literal would end at the NUL and
    // test the valid id "a".
    const std::pair<std::string, bool> cases[] = {
        {"agent1", true},
        {"a b.c-\xc3\xa9\xe6\x97\xa5", true},
        {"...", true},
        {".hidden", true},
        {"1:", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"C:", false},
        {"c:x", false},
        {"Z:\\", false},
    };
    for (const auto& [id, valid] : cases) EXPECT_EQ(is_perch_id(id), valid) << "id: " << id;
}

TEST(AgentIdTest, RefusesWhatAListingCouldNotShowOrAFileNameCouldNotHold) {
    const std::string longest(kLongestAgentId, 'a');
    // Stricter than a perch id: control and direction characters and white space at either end are
    // refused, though a blank inside is fine. Literals such as "\x9b" "31m" are split because a
    // hex escape would swallow the digits after it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"alice", true},
        {"a b.\xc3\xa9", true},
        {longest, true},
        {longest + "a", false},
        {"", false},
        {"C:", false},
        {"a\nb", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"a\xc2\x9b" "31m", false},   // CSI, a C1 control
        {"a\xc2\x9d" "0;x", false},   // OSC
        {"a\xe2\x80\xae" "b", false},  // right-to-left override
        {"a\xc2\xa0" "b", true},        // no-break space, inside
        {" alice", false},
        {"alice ", false},
        {"alice\xe3\x80\x80", false},  // an ideographic space is white space too
        {"\xff", false},
    };
    for (const auto& [id, valid] : cases) EXPECT_EQ(is_agent_id(id), valid) << "id: " << id;
}

class PerchPathTest : public testing_support::TempHome {};

TEST_F(PerchPathTest, PathsJoinTheIdUnchangedAndCreateNothing) {
    auto perch = perch_dir("a b.\xc3\xa9");
    // The result has two layers: a refused id gives a value holding nullopt, so both are tested
    // before the double dereference.
    ASSERT_TRUE(perch && *perch);
    EXPECT_EQ(**perch, mirlery() / "a b.\xc3\xa9");
    EXPECT_FALSE(fs::exists(**perch));
    EXPECT_EQ(ready_file("x").value(), mirlery() / "x" / "ready");
    EXPECT_EQ(session_cache_file().value(), mirlery() / ".session-cache");
    for (const char* refused : {"", "..", "a/b", "a\\b", "C:"}) {
        EXPECT_EQ(perch_dir(refused).value(), std::nullopt) << refused;
        EXPECT_EQ(ready_file(refused).value(), std::nullopt) << refused;
        // Asking about a refused id is not an error; such a perch is simply not online.
        EXPECT_EQ(perch_online(refused).value(), false) << refused;
    }
}

TEST_F(PerchPathTest, OnlineAndStaleRules) {
    testing_support::ChildProcess alive;
    const std::string live = std::to_string(alive.pid());
    const std::string dead = std::to_string(testing_support::dead_pid());
    // Exited but not reaped yet, as the command of a killed wrapper lingers until adopted and reaped.
    testing_support::Forked exited([] { return 0; });
    siginfo_t ended{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so its pid stays a zombie for all
    // the rows. Reaping it would turn the zombie rows into repeats of the dead ones.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(exited.pid()), &ended, WEXITED | WNOWAIT), 0);
    const std::string zombie = std::to_string(exited.pid());
    struct Case {
        const char* name;
        bool ready;
        std::string info;  // empty: no info.json
        bool online;
        bool stale;
    };
    // Online and stale are not opposites. Without "ready" both are false; with it, one living
    // process, pid or parent, makes the perch online and not stale. When no pid can be read both
    // are true, as for the quoted pid: read as a number, that dead pid would give online false.
    const Case cases[] = {
        {"no ready", false, testing_support::info_json(live, "live"), false, false},
        {"ready, no info", true, "", true, true},
        {"ready, unreadable info", true, "{", true, true},
        {"ready, live pid", true, testing_support::info_json(live, "listener"), true, false},
        {"ready, dead pid", true, testing_support::info_json(dead, "listener"), false, true},
        {"ready, dead pid, live parent", true, testing_support::info_json(dead, "listener", live),
         true, false},
        {"ready, dead pid, dead parent", true, testing_support::info_json(dead, "listener", dead),
         false, true},
        {"ready, exited pid", true, testing_support::info_json(zombie, "listener"), false, true},
        {"ready, live pid, exited parent", true, testing_support::info_json(live, "listener", zombie), true, false},
        {"ready, exited pid, exited parent", true, testing_support::info_json(zombie, "listener", zombie), false, true},
        {"ready, pid as text", true, testing_support::info_json("\"" + dead + "\"", "live"), true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has a perch of its own, named after it, so no files carry over from the row
        // before.
        fs::path perch = make_perch(c.name);
        if (c.ready) write_file(perch / "ready", "");
        if (!c.info.empty()) write_file(perch / "info.json", c.info);
        EXPECT_EQ(perch_path_online(perch), c.online);
        EXPECT_EQ(perch_online(c.name).value(), c.online);
        EXPECT_EQ(perch_path_stale(perch), c.stale);
    }
}

TEST_F(PerchPathTest, PerchEntriesAreTheDirectoriesWithRawAndShownNames) {
    EXPECT_EQ(perch_entries(mirlery()), std::nullopt) << "a missing mirlery cannot be listed";

    make_perch("plain");
    // The byte 0xff is never valid UTF-8. The raw name keeps it, while the shown id carries
    // U+FFFD, the bytes EF BF BD, in its place.
    make_perch("bad\xff");
    make_perch("target");
    // A link to a directory is listed under its own name, while the dangling link and the plain
    // files below are left out.
    fs::create_directory_symlink(mirlery() / "target", mirlery() / "linked");
    fs::create_symlink(mirlery() / "nowhere", mirlery() / "dangling");
    write_file(mirlery() / ".registry", "");
    write_file(mirlery() / ".session-cache", "");
    auto entries = perch_entries(mirlery());
    ASSERT_TRUE(entries);
    // Directory order is unspecified, so the entries are keyed by raw name before comparing.
    std::map<std::string, std::pair<std::string, fs::path>> found;  // raw -> (shown, path)
    for (const PerchEntry& e : *entries) found[e.raw_name] = {e.shown_id, e.path};
    EXPECT_EQ(found, (std::map<std::string, std::pair<std::string, fs::path>>{
                         {"bad\xff", {"bad\xEF\xBF\xBD", mirlery() / "bad\xff"}},
                         {"linked", {"linked", mirlery() / "linked"}},
                         {"plain", {"plain", mirlery() / "plain"}},
                         {"target", {"target", mirlery() / "target"}},
                     }));
}

}  // namespace
