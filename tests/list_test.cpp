/*
 * Checks which perches mirl::list_result reports, whether as online or offline, in which order and
 * with how many pending messages. The tests build directories in a temporary mirlery, with
 * info.json, a ready marker or a spool as needed, and then ask for the list. That directory tree
 * is the state shared between the setup and the call, so it must be complete before listing. Most
 * tests compare through list and describe, which turn each entry into one line of text.
 */
#include "mirl/list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/spool.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using testing_support::info_json;
using testing_support::write_file;

namespace {

using Entries = std::vector<std::string>;

// One entry as "id state pending", with "live" appended for is_live, so that a mismatch
// shows the whole list at a glance.
std::string describe(const common::PerchInfo& p, bool expect_online) {
    std::string text = p.id + " " + p.state + " " + std::to_string(p.pending);
    if (p.is_live) text += " live";
    // The flag must agree with the list the entry came from. A wrong one adds text that no
    // expected entry has, so the comparison fails and names the perch.
    if (p.online != expect_online) text += " (online flag wrong)";
    return text;
}

struct Listed {
    Entries online;
    Entries offline;
};

// ASSERT needs a function that returns void, so a failure is recorded with EXPECT and empty lists
// are returned in place of reading a result that is not there.
Listed list(bool online_only, bool live_only, bool include_psyche) {
    auto outcome = mirl::list_result(online_only, live_only, include_psyche);
    EXPECT_TRUE(outcome) << outcome.error();
    Listed listed;
    if (!outcome) return listed;
    for (const auto& p : outcome->online) listed.online.push_back(describe(p, true));
    for (const auto& p : outcome->offline) listed.offline.push_back(describe(p, false));
    return listed;
}

class ListTest : public testing_support::TempHome {
  protected:
    // A perch with an optional info.json text ("" for none) and an optional ready marker.
    fs::path perch(const std::string& id, const std::string& info, bool ready) const {
        // The directory is returned so that a test can add more files to it, as the garbage spool
        // below does.
        fs::path dir = make_perch(id);
        if (!info.empty()) write_file(dir / "info.json", info);
        if (ready) write_file(dir / "ready", "");
        return dir;
    }
};

TEST_F(ListTest, MissingMirleryIsCreatedAndListsNothing) {
    Listed listed = list(false, false, false);
    EXPECT_EQ(listed.online, Entries{});
    EXPECT_EQ(listed.offline, Entries{});
    EXPECT_TRUE(fs::is_directory(mirlery()));
}

TEST_F(ListTest, SortsByNameBytesAndShowsNamesThatAreNotUtf8Lossily) {
    // The order is that of unsigned bytes: "B" (0x42) comes before "a" (0x61), "a" before the
    // longer "a-1", and "-" (0x2D) before "b" (0x62). With signed bytes the last two names would
    // come first. 0xFF alone is not UTF-8 and is shown as U+FFFD, the bytes EF BF BD. Without an
    // info.json the state reads "unknown".
    for (const char* id : {"b", "B", "a-1", "a", "ab", "\xC3\xA9", "\xFF"}) perch(id, "", true);

    EXPECT_EQ(list(false, false, false).online,
              (Entries{"B unknown 0", "a unknown 0", "a-1 unknown 0", "ab unknown 0", "b unknown 0",
                       "\xC3\xA9 unknown 0", "\xEF\xBF\xBD unknown 0"}));
    // The spool is looked up under the real name, not under its replacement text.
    EXPECT_TRUE(fs::exists(mirlery() / "\xFF" / "spool.db"));
    EXPECT_FALSE(fs::exists(mirlery() / "\xEF\xBF\xBD"));
}

TEST_F(ListTest, OnlineFollowsReadyAndTheRecordedProcesses) {
    // Has to stay in scope until the last call to list, since the expected results depend on this
    // process running.
    testing_support::ChildProcess running;
    const std::string alive = std::to_string(running.pid());
    const std::string dead = std::to_string(testing_support::dead_pid());
    // A running process without the ready marker is offline, and so is a marker whose recorded
    // process is dead. A live third pid keeps "dead-parent-alive" online, and a marker with no
    // info.json is enough for "bare". With neither, "nothing" appears in no list.
    perch("live-on", info_json(alive, "live"), true);
    perch("live-off", info_json(alive, "live"), false);
    perch("dead", info_json(dead, "listener"), true);
    perch("dead-parent-alive", info_json(dead, "capsule", alive), true);
    perch("text-pid", info_json("\"" + alive + "\"", "listener"), true);
    perch("bare", "", true);
    perch("nothing", "", false);

    struct Case {
        bool online_only;
        bool live_only;
        Entries online;
        Entries offline;
    };
    const Entries all_online = {"bare unknown 0", "dead-parent-alive capsule 0",
                                "live-on live 0 live", "text-pid listener 0"};
    // online_only empties the offline list. live_only selects by the live state and not by being
    // online, so "live-off" stays among the offline entries until both flags are set.
    const Case cases[] = {
        {false, false, all_online, {"dead listener 0", "live-off live 0 live"}},
        {true, false, all_online, {}},
        {false, true, {"live-on live 0 live"}, {"live-off live 0 live"}},
        {true, true, {"live-on live 0 live"}, {}},
    };
    for (const Case& c : cases) {
        Listed listed = list(c.online_only, c.live_only, false);
        EXPECT_EQ(listed.online, c.online) << c.online_only << c.live_only;
        EXPECT_EQ(listed.offline, c.offline) << c.online_only << c.live_only;
    }
}

TEST_F(ListTest, StatesThatAreNeverListedAndPsycheOnRequest) {
    testing_support::ChildProcess running;
    const std::string alive = std::to_string(running.pid());
    // Each state is set up with and without the marker, all on a running process, so only the
    // state can keep a perch out of the result.
    for (const char* state : {"working", "spine", "touch", "psyche", "capsule", "live"}) {
        perch(state, info_json(alive, state), true);
        perch(std::string(state) + "-off", info_json(alive, state), false);
    }

    struct Case {
        bool live_only;
        bool include_psyche;
        Entries online;
        Entries offline;
    };
    // live_only outranks include_psyche: with both set, the psyche perches are still left out.
    const Case cases[] = {
        {false, false, {"capsule", "live"}, {"capsule-off", "live-off"}},
        {false, true, {"capsule", "live", "psyche"}, {"capsule-off", "live-off", "psyche-off"}},
        {true, false, {"live"}, {"live-off"}},
        {true, true, {"live"}, {"live-off"}},
    };
    for (const Case& c : cases) {
        auto outcome = mirl::list_result(false, c.live_only, c.include_psyche);
        ASSERT_TRUE(outcome) << outcome.error();
        Entries online, offline;
        // Each perch is named after its state, so the ids alone tell which states got through.
        for (const auto& p : outcome->online) online.push_back(p.id);
        for (const auto& p : outcome->offline) offline.push_back(p.id);
        EXPECT_EQ(online, c.online) << c.live_only << c.include_psyche;
        EXPECT_EQ(offline, c.offline) << c.live_only << c.include_psyche;
    }
    // Perches that are not reported keep no spool made on their behalf.
    EXPECT_FALSE(fs::exists(mirlery() / "working" / "spool.db"));
}

TEST_F(ListTest, OnlyDirectoriesAndLinksToThemArePerches) {
    const fs::path elsewhere = home() / "elsewhere";
    // The marker lies in the link's target, yet the perch is listed under the name of the link.
    write_file(elsewhere / "ready", "");
    fs::create_directories(mirlery());
    fs::create_directory_symlink(elsewhere, mirlery() / "linked");
    write_file(mirlery() / "plain-file", "");
    write_file(mirlery() / ".registry", "");
    write_file(mirlery() / ".session-cache", "");
    // Both links fail to lead to a directory: one ends at a file, the other at nothing.
    fs::create_symlink(mirlery() / "plain-file", mirlery() / "file-link");
    fs::create_symlink(home() / "nowhere", mirlery() / "dangling");
    // Directories whose names send and stop refuse as ids are no perches to list either.
    for (const char* refused : {"C:", "c:x", "a\\b"}) write_file(mirlery() / refused / "ready", "");

    Listed listed = list(false, false, false);
    EXPECT_EQ(listed.online, Entries{"linked unknown 0"});
    EXPECT_EQ(listed.offline, Entries{});
}

TEST_F(ListTest, PendingComesFromTheSpoolAndIsZeroWhenItCannotBeCounted) {
    perch("queued", "", true);
    ASSERT_TRUE(common::spool::enqueue("queued", "f", "one", mirlery()));
    ASSERT_TRUE(common::spool::enqueue("queued", "f", "two", mirlery()));

    perch("expiring", "", true);
    {
        // The rows are inserted directly to set created_at to 0. The row with a ttl of 60 has long
        // expired and is not counted, while a ttl of 0 sets no limit, so the pending count is 1.
        auto db = common::spool::open("expiring", mirlery());
        ASSERT_TRUE(db);
        ASSERT_TRUE(common::exec(db->get(),
                                 "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                                 "VALUES ('f', 'kept', 0, 0), ('f', 'expired', 0, 60)"));
    }

    // These bytes are no database, so the count cannot be made. The perch must still be listed,
    // with 0, and must not spoil the counts of the others.
    write_file(perch("garbage", "", true) / "spool.db", std::string(4096, 'x'));

    EXPECT_EQ(list(false, false, false).online,
              (Entries{"expiring unknown 1", "garbage unknown 0", "queued unknown 2"}));
}

}  // namespace
