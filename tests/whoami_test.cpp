// whoami: the calling agent's id and whether its perch says it is live, from the library and
// from the built tool, inside a wrapped agent too.

#include "mirl/whoami.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/command_run.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using testing_support::info_json;
using testing_support::run_command;
using testing_support::write_file;

namespace {

// A std::string rather than a literal, so that it can be joined to "MIRL_BIN=" below.
const std::string kMirl = MIRL_CLI_PATH;

class WhoamiTest : public testing_support::TempHome {};

// The state word alone decides: "live" counts even with "gone" in place of the pid, while any
// other state, a broken info.json or a missing one gives false.
TEST_F(WhoamiTest, LiveOnlyWhenThePerchSaysLive) {
    struct Case {
        const char* name;
        std::string id;
        std::string info;  // "" for no info.json
        bool is_live;
    };
    const Case cases[] = {
        {"live", "bob", info_json("1", "live"), true},
        {"live with a dead pid", "bob", info_json("\"gone\"", "live"), true},
        {"listener", "bob", info_json("1", "listener"), false},
        {"psyche", "bob", info_json("1", "psyche"), false},
        {"no info.json", "bob", "", false},
        {"malformed info.json", "bob", "{\"state\":\"live\"", false},
        {"no perch", "nobody", "", false},
        {"an id that names no perch", "..", "", false},
    };
    for (const Case& c : cases) {
        // Starting from an empty mirlery keeps one case's info.json from reaching the next; "no
        // info.json" would otherwise find the psyche one.
        fs::remove_all(mirlery());
        make_perch("bob");
        if (!c.info.empty()) write_file(mirlery() / "bob" / "info.json", c.info);
        const auto outcome = mirl::whoami_result(c.id);
        // An unknown or odd id is still an answer, not an error: "nobody" and ".." come back
        // unchanged with is_live false.
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
        EXPECT_EQ(outcome->mirl_id, c.id) << c.name;
        EXPECT_EQ(outcome->is_live, c.is_live) << c.name;
    }
}

// Only the empty id is refused. No perch is made here, since the last check needs a home that
// nothing has created yet.
TEST_F(WhoamiTest, NoIdIsNoAgentAndNothingIsCreated) {
    const auto outcome = mirl::whoami_result("");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "not an agent: MIRL is not set");
    ASSERT_TRUE(mirl::whoami_result("bob"));
    EXPECT_FALSE(fs::exists(home())) << "a question about oneself makes no home";
}

TEST_F(WhoamiTest, CommandLine) {
    make_perch("bob");
    write_file(mirlery() / "bob" / "info.json", info_json("1", "live"));
    make_perch("carol");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string out;
        std::string err;
    };
    // carol has a perch without info.json, so the plain form drops "(live)". The escape byte in
    // the id prints as "?", giving a?[2Jb. An empty MIRL counts as unset, and the error stays
    // plain text on stderr even with --json.
    const Case cases[] = {
        {{"whoami", "--json"}, {"MIRL=bob"}, 0, "{\"mirl_id\":\"bob\",\"is_live\":true}\n", ""},
        {{"whoami"}, {"MIRL=bob"}, 0, "bob (live)\n", ""},
        {{"whoami", "--json"}, {"MIRL=carol"}, 0, "{\"mirl_id\":\"carol\",\"is_live\":false}\n", ""},
        {{"whoami"}, {"MIRL=carol"}, 0, "carol\n", ""},
        {{"whoami"}, {"MIRL=a\x1b[2Jb"}, 0, "a?[2Jb\n", ""},
        {{"whoami"}, {}, 1, "", "mirl: not an agent: MIRL is not set\n"},
        {{"whoami", "--json"}, {"MIRL="}, 1, "", "mirl: not an agent: MIRL is not set\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kMirl};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = run_command(argv, c.env);
        // Labels a failure by last argument and environment, for example "--json MIRL=bob".
        const std::string name = c.args.back() + (c.env.empty() ? "" : " " + c.env[0]);
        EXPECT_EQ(run.status, c.status) << name;
        EXPECT_EQ(run.out, c.out) << name;
        EXPECT_EQ(run.err, c.err) << name;
    }
}

TEST_F(WhoamiTest, AWrappedAgentKnowsItself) {
    // The wrapped command writes its answer to a file, so it can be compared apart from whatever
    // the wrapper prints.
    const fs::path seen = home().parent_path() / "seen.json";
    // The command starts before its wrapper announces it; it asks once `ready` is there.
    const std::string script =
        "for i in $(seq 200); do [ -e \"$VESK_HOME/mirlery/$MIRL/ready\" ] && break; sleep 0.05; done; "
        "\"$MIRL_BIN\" whoami --json > \"$SEEN\"";
    // MIRL is not passed in: the script relies on the wrapper to set it for bob. The wait lasts
    // about ten seconds at most (200 sleeps of 0.05), then whoami runs regardless and the
    // comparison below decides.
    const auto run = run_command({kMirl, "run", "--state", "live", "bob", "--", "/bin/sh", "-c", script},
                                 {"MIRL_BIN=" + kMirl, "SEEN=" + seen.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(testing_support::read_file(seen), "{\"mirl_id\":\"bob\",\"is_live\":true}\n");
}

}  // namespace
