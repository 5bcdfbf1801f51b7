/*
 * Checks what stopping agents does to processes and to files, by running `stop_result` on a
 * temporary home filled with hand-made perches and real child processes. A perch is a directory
 * whose info.json gives a pid and a state. The process is signalled if the record can be believed,
 * and then the perch is either cleaned of its markers and kept or removed whole, depending on the
 * state. Stopping all agents makes two passes with a pause between them. Further tests cover
 * refused ids, the session cache, and symbolic links, which must not lead any change outside the
 * mirlery.
 */
#include "mirl/stop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using common::StopMode;
using mirl::stop_result;
using testing_support::ChildProcess;
using testing_support::info_json;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class StopTest : public testing_support::TempHome {
protected:
    fs::path perch_with_info(const std::string& id, const std::string& info) const {
        fs::path perch = make_perch(id);
        write_file(perch / "info.json", info);
        return perch;
    }
};

// Every entry under the directory, as relative paths, without following links.
std::set<std::string> tree(const fs::path& dir) {
    // Paths are made relative to the directory, so that the expected sets need not contain the
    // temporary home. A link appears as one entry under its own name.
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        entries.insert(entry.path().lexically_relative(dir).string());
    }
    return entries;
}

std::string pid_text(const ChildProcess& child) { return std::to_string(child.pid()); }

// The record `mirl run` writes: mode "run", the wrapper as parent.
std::string run_info(const ChildProcess& agent, const ChildProcess& wrapper) {
    // Starts from the ordinary record, whose mode is "auto", and replaces those six characters,
    // quotes included. If info_json stopped writing that mode, find would give npos and replace
    // would throw, so the change could not go unnoticed.
    std::string info = info_json(pid_text(agent), "listener", pid_text(wrapper));
    info.replace(info.find("\"auto\""), 6, "\"run\"");
    return info;
}

// The state letter follows the command name, which stands in parentheses and may itself contain
// spaces or ')'. The search therefore goes from the end: in "12 (a) b) Z 1" the last ')' is
// followed by a space and then the state, two characters on. A text without ')' counts as not a
// zombie.
bool is_zombie(std::uint32_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// True once the child has been killed and reaped. Gives up after five seconds, so that a
// stop that misses a process fails the test instead of hanging it in reap().
bool was_killed(ChildProcess& child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!is_zombie(child.pid())) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child.reap();
}

TEST_F(StopTest, NoTargetIsTheOnlyErrorAndTouchesNothing) {
    auto result = stop_result(std::nullopt, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "stop requires an ID or --all");
    // The missing target has to be noticed before any path is used: not even the home directory
    // may be created.
    EXPECT_FALSE(fs::exists(home()));
}

TEST_F(StopTest, StopOneEndsTheAgentButNotItsParent) {
    ChildProcess agent;
    ChildProcess parent;
    // The record also names a live parent. Outside run mode that pid is only information, so the
    // parent must survive the stop.
    perch_with_info("agent1", info_json(pid_text(agent), "listener", pid_text(parent)));

    auto result = stop_result("agent1", false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stopped, std::vector<std::string>{"agent1"});
    EXPECT_EQ(result->mode, StopMode::Single);

    EXPECT_TRUE(was_killed(agent));  // a zombie still counts as alive, so reap before asking
    EXPECT_FALSE(platform::pid_alive(agent.pid()));
    EXPECT_TRUE(platform::pid_alive(parent.pid()));
}

// Messages in the inbox were reported delivered: a stop must not lose them, whether waiting,
// claimed by a reader or kept after reading.
// A record's pid is the agent's only while that process runs: once it ended, the kernel may
// give the id to any process. One started after the record was written is not the agent.
TEST_F(StopTest, NeverSignalsAProcessYoungerThanItsRecord) {
    for (const bool all : {false, true}) {
        for (const bool run_mode : {false, true}) {
            SCOPED_TRACE(std::string(all ? "all" : "one") + (run_mode ? ", run" : ""));
            ChildProcess agent;
            ChildProcess wrapper;
            const fs::path perch = perch_with_info("agent1", run_mode ? run_info(agent, wrapper)
                                                                      : info_json(pid_text(agent), "listener"));
            // The wrapper's pid file agrees with the record, so in run mode nothing but the age of
            // the processes holds the signal back.
            write_file(home() / "status" / ".psyche-wrapper-agent1.pid", pid_text(wrapper) + "\n");
            // Both children were started moments ago. Moving the record an hour into the past
            // makes them younger than it, as if their pids had been handed out again.
            fs::last_write_time(perch / "info.json", fs::file_time_type::clock::now() - std::chrono::hours(1));

            ASSERT_TRUE(stop_result("agent1", all));
            // pid_alive is true for a zombie as well, so the second check is needed to show that
            // the process was not killed.
            EXPECT_TRUE(platform::pid_alive(agent.pid()) && !is_zombie(agent.pid()));
            EXPECT_TRUE(platform::pid_alive(wrapper.pid()) && !is_zombie(wrapper.pid()));
            EXPECT_TRUE(fs::exists(perch / "info.json")) << "settled as usual";
            // A settled perch keeps its info.json, so the directory is cleared before the next
            // combination starts.
            fs::remove_all(mirlery());
        }
    }
}

// An agent of `mirl run` is ended through its wrapper, which takes the command's whole process
// group down; the wrapper is believed only when its own pid file agrees with the record.
TEST_F(StopTest, AgentOfRunIsEndedThroughItsWrapper) {
    // Four combinations of record and pid file. The wrapper is signalled only for mode "run" with
    // a pid file holding the recorded parent's pid. In the other three cases the agent itself is
    // ended and the wrapper left alone.
    const struct {
        const char* name;
        bool run_mode;
        std::optional<std::string> pid_file;  // "wrapper": the wrapper's pid
        bool wrapper_signalled;
    } cases[] = {
        {"run with its pid file", true, "wrapper", true},
        {"pid file missing", true, std::nullopt, false},
        {"pid file names another", true, "1", false},
        {"another mode", false, "wrapper", false},
    };
    for (const auto& c : cases) {
        for (const bool all : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (all ? " (all)" : ""));
            ChildProcess agent;
            ChildProcess wrapper;
            std::string info = run_info(agent, wrapper);
            // The pid of the wrapper stays in the record, so this case differs from the first one
            // in the mode alone.
            if (!c.run_mode) info.replace(info.find("\"run\""), 5, "\"auto\"");
            perch_with_info("agent1", info);
            if (c.pid_file) {
                write_file(home() / "status" / ".psyche-wrapper-agent1.pid",
                           (*c.pid_file == "wrapper" ? pid_text(wrapper) : *c.pid_file) + "\n");
            }

            ASSERT_TRUE(stop_result("agent1", all));
            if (c.wrapper_signalled) {
                EXPECT_TRUE(was_killed(wrapper));
                EXPECT_FALSE(is_zombie(agent.pid())) << "left to its wrapper";
            } else {
                EXPECT_TRUE(was_killed(agent));
                EXPECT_FALSE(is_zombie(wrapper.pid()));
            }
            fs::remove_all(mirlery());
            // The pid file lies outside the mirlery and would otherwise still be there for the
            // "pid file missing" case, which follows one that writes it.
            fs::remove_all(home() / "status");
        }
    }
}

TEST_F(StopTest, CleanedPerchKeepsEverythingButMarkers) {
    for (const bool all : {false, true}) {
        // The states in which a perch is kept. Each runs as a single stop and as a stop of all,
        // since both must treat the perch alike.
        for (const char* state : {"listener", "capsule", "live", "psyche", "spine", "touch"}) {
            SCOPED_TRACE(std::string(state) + (all ? " (all)" : ""));
            // The pid is a JSON string, so there is no process to signal and the test is about
            // files only.
            fs::path perch = perch_with_info(state, info_json("\"no-pid\"", state));
            for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
                write_file(perch / marker, "x");
            }
            write_file(perch / "spool.db", "queued");
            // Covers a waiting message, a file with another ending, one only partly written and
            // one already claimed by a reader. All of them have to stay, under their old names.
            for (const char* name : {"a.msg", "b.txt", ".a.msg.tmp", ".reader-7/c.msg"}) {
                write_file(perch / "inbox" / name, name);
            }
            write_file(perch / "read" / "d.msg", "d");

            ASSERT_TRUE(stop_result(state, all));
            // The whole tree is compared, so this checks both that the four markers are gone and
            // that nothing new, such as a fresh poison file, was left behind.
            EXPECT_EQ(tree(perch), (std::set<std::string>{"info.json", "spool.db", "inbox", "inbox/a.msg",
                                                          "inbox/b.txt", "inbox/.a.msg.tmp", "inbox/.reader-7",
                                                          "inbox/.reader-7/c.msg", "read", "read/d.msg"}));
            EXPECT_EQ(read_file(perch / "spool.db"), "queued");
            EXPECT_EQ(read_file(perch / "inbox" / "a.msg"), "a.msg");
            fs::remove_all(perch);
        }
    }
}

TEST_F(StopTest, WorkingOrUnreadablePerchIsRemovedWithItsSpool) {
    // A perch is removed when its state is not one of those to keep, or cannot be read. States are
    // compared exactly: "live" is kept in the test above, while "Live" is removed here.
    const struct {
        const char* id;
        std::string info;  // empty: no info.json at all
    } cases[] = {
        {"working", info_json("\"p\"", "working")},
        {"capital-live", info_json("\"p\"", "Live")},
        {"garbage", "{not json"},
        {"no-info", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        fs::path perch = make_perch(c.id);
        if (!c.info.empty()) write_file(perch / "info.json", c.info);
        write_file(perch / "spool.db", "queued");
        write_file(perch / "ready", "");
        write_file(perch / "inbox" / "a.msg", "m");

        auto result = stop_result(c.id, false);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->stopped, std::vector<std::string>{c.id});
        // symlink_status does not follow links, so a leftover link with a missing target would
        // still count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(perch)));
        EXPECT_TRUE(fs::is_directory(mirlery()));
    }
}

TEST_F(StopTest, PidWrittenAsTextTerminatesNothing) {
    ChildProcess agent;
    // The string holds the number of a process that really runs, so a reader that turned text into
    // a pid would find something to kill.
    const std::string pid_as_string = "\"" + pid_text(agent) + "\"";
    fs::path listener = perch_with_info("listener", info_json(pid_as_string, "listener"));
    write_file(listener / "ready", "");
    fs::path working = perch_with_info("working", info_json(pid_as_string, "working"));

    ASSERT_TRUE(stop_result("listener", false));
    ASSERT_TRUE(stop_result("working", false));
    // The working perch is already gone by now, and the listener is settled a second time; its
    // info.json must survive that as well.
    auto all = stop_result(std::nullopt, true);
    ASSERT_TRUE(all);

    EXPECT_TRUE(platform::pid_alive(agent.pid()));
    EXPECT_FALSE(fs::exists(listener / "ready"));
    EXPECT_TRUE(fs::exists(listener / "info.json"));
    EXPECT_FALSE(fs::exists(working));
}

TEST_F(StopTest, MissingPerchOrMirleryFileIsReportedButNothingIsCreatedOrRemoved) {
    write_file(mirlery() / ".registry", "reg");
    // The link points to a directory that does not exist. Writing a marker through it, or creating
    // the perch by its name, could bring "gone" into being, which the last check rules out.
    fs::create_directory_symlink(home() / "gone", mirlery() / "dangling");

    // A name with nothing behind it, a plain file and a dangling link: none of them is a perch
    // directory, so stop reports the id and leaves the entry as it is.
    for (const char* id : {"ghost", ".registry", "dangling"}) {
        SCOPED_TRACE(id);
        auto result = stop_result(id, false);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->stopped, std::vector<std::string>{id});
        EXPECT_EQ(result->mode, StopMode::Single);
    }
    EXPECT_EQ(tree(mirlery()), (std::set<std::string>{".registry", "dangling"}));
    EXPECT_EQ(read_file(mirlery() / ".registry"), "reg");
    EXPECT_FALSE(fs::exists(home() / "gone"));
}

TEST_F(StopTest, RefusedIdsTouchNothingAndAreStillReported) {
    // Each refused id, if it were joined to the mirlery, would reach one of these.
    write_file(home() / "beside.txt", "keep");
    write_file(home() / "ready", "keep");
    write_file(mirlery() / ".session-cache", "s1\tagent1\n");
    // These records have the state "working", for which a perch is removed. An id that slipped
    // through would make its directory disappear, and the comparison of trees would show it.
    write_file(mirlery() / "a" / "b" / "info.json", info_json("1", "working"));
    write_file(mirlery() / "a\\b" / "info.json", info_json("1", "working"));
    write_file(mirlery() / "C:" / "info.json", info_json("1", "working"));
    write_file(mirlery() / "C:x" / "info.json", info_json("1", "working"));
    const std::set<std::string> home_before = tree(home());

    const std::string ids[] = {"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3),
                               "C:", "C:x", "/", "../mirlery"};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        auto result = stop_result(id, false);
        ASSERT_TRUE(result);
        // A refused id is still answered as stopped, just like an id without a perch; the caller
        // is not told the difference.
        EXPECT_EQ(result->stopped, std::vector<std::string>{id});
        EXPECT_EQ(result->mode, StopMode::Single);
        // Compared after each id and not once at the end, so that a failure is reported for the id
        // that caused it.
        EXPECT_EQ(tree(home()), home_before);
        EXPECT_EQ(read_file(home() / "ready"), "keep");
        EXPECT_EQ(read_file(mirlery() / ".session-cache"), "s1\tagent1\n");
    }
}

TEST_F(StopTest, StopOneDropsOnlyTheAgentsSessionLines) {
    make_perch("agent1");
    // Line by line: s1 ends in a tab and the id, so it goes. s2 belongs to another agent and
    // stays, with its line ending turned into a plain line feed. s3 stays because "agent1x" is a
    // longer name. s4 goes because only the end of the line matters, whatever stands before it.
    write_file(mirlery() / ".session-cache",
               "s1\tagent1\ns2\tagent2\r\ns3\tagent1x\ns4\tx\tagent1");
    ASSERT_TRUE(stop_result("agent1", false));
    EXPECT_EQ(read_file(mirlery() / ".session-cache"), "s2\tagent2\ns3\tagent1x\n");
}

TEST_F(StopTest, SessionCacheThatIsEmptyMissingOrNotUtf8IsLeftAsIs) {
    // With no cache there is nothing to filter, and the stop must not create an empty one. The
    // empty file after it must likewise stay in place and not be removed.
    ASSERT_TRUE(stop_result("agent1", false));
    EXPECT_FALSE(fs::exists(mirlery() / ".session-cache"));

    write_file(mirlery() / ".session-cache", "");
    ASSERT_TRUE(stop_result("agent1", false));
    EXPECT_TRUE(fs::exists(mirlery() / ".session-cache"));
    EXPECT_EQ(read_file(mirlery() / ".session-cache"), "");

    // The byte 0xff cannot occur in UTF-8. The first line would match agent1, but the file is kept
    // byte for byte, carriage return included, because it cannot be read as text as a whole.
    const std::string not_utf8 = "s1\tagent1\r\n\xff\tagent2";
    write_file(mirlery() / ".session-cache", not_utf8);
    ASSERT_TRUE(stop_result("agent1", false));
    EXPECT_EQ(read_file(mirlery() / ".session-cache"), not_utf8);
}

TEST(FilterSessionCache, KeepsLinesNotEndingInTabAndId) {
    // Lines are split at line feeds, a carriage return directly before one is dropped, and each
    // line that is kept is written with a line feed. So "s\tb" gains an ending, and two empty
    // lines ending in "\r\n" come out as "\n\n".
    const struct {
        const char* text;
        const char* id;
        const char* expected;
    } cases[] = {
        {"", "a", ""},
        {"\n", "a", "\n"},
        {"\r\n\r\n", "a", "\n\n"},
        {"s\ta", "a", ""},
        {"s\ta\r\n", "a", ""},
        {"s\tb", "a", "s\tb\n"},
        {"s\ta\r", "a", "s\ta\r\n"},      // a carriage return without a line feed is text
        {"s\ta\rt\tb\n", "a", "s\ta\rt\tb\n"},
        {"s\tba\nt\ta\n", "a", "s\tba\n"},  // the tab is part of the pattern
        {"s\ta b\n", "a b", ""},
        {"s\t\nt\tb\n", "", "t\tb\n"},  // an empty id only matches a line ending in a tab
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(mirl::filter_session_cache(c.text, c.id), c.expected);
    }
}

TEST_F(StopTest, StopAllOnEmptyMirleryOnlyRemovesTheSessionCache) {
    write_file(mirlery() / ".registry", "reg");
    write_file(mirlery() / "notes.txt", "notes");
    write_file(mirlery() / ".session-cache", "s1\tagent1\n");

    const auto start = std::chrono::steady_clock::now();
    auto result = stop_result(std::nullopt, true);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(result);
    EXPECT_TRUE(result->stopped.empty());
    EXPECT_EQ(result->mode, StopMode::All);
    // The pause between the two passes takes place even though there was nothing to stop, so the
    // call lasts at least half a second.
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));
    // When all agents are stopped the cache is deleted outright, not filtered line by line. Plain
    // files in the mirlery are no perches: they stay and are not reported.
    EXPECT_EQ(tree(mirlery()), (std::set<std::string>{".registry", "notes.txt"}));
    EXPECT_EQ(read_file(mirlery() / ".registry"), "reg");
    EXPECT_EQ(read_file(mirlery() / "notes.txt"), "notes");
}

TEST_F(StopTest, StopAllSettlesEveryPerchAndIgnoresAGivenId) {
    ChildProcess listener_agent;
    ChildProcess working_agent;
    fs::path listener =
        perch_with_info("listener", info_json(pid_text(listener_agent), "listener"));
    write_file(listener / "ready", "");
    write_file(listener / "spool.db", "queued");
    perch_with_info("working", info_json(pid_text(working_agent), "working"));
    make_perch("bare");
    write_file(mirlery() / ".registry", "reg");

    // With the flag set the id is ignored: "ghost" appears nowhere in the result, although a
    // single stop would have reported it.
    auto result = stop_result("ghost", true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mode, StopMode::All);
    std::vector<std::string> stopped = result->stopped;
    // Directory entries come in no fixed order, so the names are sorted before they are compared.
    std::ranges::sort(stopped);
    EXPECT_EQ(stopped, (std::vector<std::string>{"bare", "listener", "working"}));

    EXPECT_TRUE(was_killed(listener_agent));
    EXPECT_TRUE(was_killed(working_agent));
    // The listener keeps its record and spool and loses the marker. The working perch and the bare
    // one, which has no info.json, are gone.
    EXPECT_EQ(tree(mirlery()),
              (std::set<std::string>{".registry", "listener", "listener/info.json",
                                     "listener/spool.db"}));
    EXPECT_EQ(read_file(mirlery() / ".registry"), "reg");
}

TEST_F(StopTest, StopAllSecondPassEndsAnAgentRestartedDuringThePause) {
    ChildProcess first;
    ChildProcess restarted;
    fs::path perch = perch_with_info("agent1", info_json(pid_text(first), "listener"));

    // A wrapper restarting the agent rewrites info.json as soon as the first pass killed it,
    // well inside the pause before the second pass.
    std::thread wrapper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The wait has a deadline, so the thread ends and can be joined even if the first process
        // is never killed.
        while (!is_zombie(first.pid()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The replacement process was started before this record is written, so it is older than
        // the record and may be signalled.
        write_file(perch / "info.json", info_json(pid_text(restarted), "listener"));
    });
    auto result = stop_result(std::nullopt, true);
    // Joined before the first assertion: an ASSERT that returns early would destroy a thread that
    // is still joinable, and that ends the whole test program.
    wrapper.join();

    ASSERT_TRUE(result);
    EXPECT_TRUE(was_killed(first));
    // Only the second pass can have seen this pid, because the record named the first process
    // until that one was dead.
    EXPECT_TRUE(was_killed(restarted));
}

TEST_F(StopTest, NameThatIsNotUtf8IsReportedWithReplacementCharacter) {
    make_perch("bad\xff" "name");
    auto result = stop_result(std::nullopt, true);
    ASSERT_TRUE(result);
    // The three bytes are U+FFFD in UTF-8, standing in for the invalid byte in the report. The
    // directory is still found and removed under its real name, as the empty tree shows.
    EXPECT_EQ(result->stopped, std::vector<std::string>{"bad\xEF\xBF\xBDname"});
    EXPECT_TRUE(tree(mirlery()).empty());
}

class StopLinkTest : public StopTest {
protected:
    // A directory outside the mirlery with a file in it.
    fs::path outside(const std::string& name) const {
        // The directory lies beside the mirlery. Its file serves as a witness: if it is missing
        // later, something was deleted through a link.
        fs::path dir = home() / name;
        write_file(dir / "keep.txt", "keep");
        return dir;
    }
};

TEST_F(StopLinkTest, RemovedPerchThatIsALinkLosesOnlyTheLink) {
    fs::path target = outside("target");
    fs::create_directories(mirlery());
    // The target has no info.json, so the perch is one to be removed, and the question is whether
    // the removal goes through the link.
    fs::create_directory_symlink(target, mirlery() / "linked");

    ASSERT_TRUE(stop_result("linked", false));
    EXPECT_FALSE(fs::exists(fs::symlink_status(mirlery() / "linked")));
    // Not even the poison written through the link is left behind in the target.
    EXPECT_EQ(tree(target), std::set<std::string>{"keep.txt"});
}

TEST_F(StopLinkTest, LinksInsideARemovedPerchGoAsLinks) {
    fs::path dir = outside("dir");
    write_file(home() / "file.txt", "keep");
    // The state "working" leads to removal of the whole tree. The links placed in it point to a
    // directory and a file, and one of them sits a level deeper, so the recursion itself must not
    // follow links either.
    fs::path perch = perch_with_info("working", info_json("1", "working"));
    fs::create_directory_symlink(dir, perch / "dir-link");
    fs::create_symlink(home() / "file.txt", perch / "file-link");
    fs::create_directories(perch / "sub");
    fs::create_directory_symlink(dir, perch / "sub" / "deep-link");

    ASSERT_TRUE(stop_result(std::nullopt, true));
    EXPECT_FALSE(fs::exists(fs::symlink_status(perch)));
    EXPECT_EQ(tree(dir), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(read_file(dir / "keep.txt"), "keep");
    EXPECT_EQ(read_file(home() / "file.txt"), "keep");
}

TEST_F(StopLinkTest, LinkedPerchIsCleanedThroughTheLinkByStopAll) {
    fs::path target = outside("target");
    // This time the target holds a listener record, so the perch is cleaned and not removed.
    // Cleaning does work through a linked perch: the marker in the target goes, its other files
    // and the link itself stay.
    write_file(target / "info.json", info_json("\"p\"", "listener"));
    write_file(target / "ready", "");
    fs::create_directories(mirlery());
    fs::create_directory_symlink(target, mirlery() / "linked");

    auto result = stop_result(std::nullopt, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stopped, std::vector<std::string>{"linked"});
    EXPECT_TRUE(fs::is_symlink(mirlery() / "linked"));
    EXPECT_EQ(tree(target), (std::set<std::string>{"info.json", "keep.txt"}));
}

TEST_F(StopLinkTest, CleanUpNeverWritesOrDeletesThroughLinksInsideThePerch) {
    fs::path inbox_target = outside("inbox-target");
    write_file(inbox_target / "a.msg", "m");
    write_file(home() / "poison-target", "keep");
    write_file(home() / "ready-target", "keep");
    write_file(home() / "msg-target", "keep");
    fs::path perch = perch_with_info("agent1", info_json("\"p\"", "listener"));
    // Both markers are links to files with content. Writing poison must not follow the link, and
    // removing a marker must take away the link and not its target.
    fs::create_symlink(home() / "poison-target", perch / "poison");
    fs::create_symlink(home() / "ready-target", perch / "ready");
    fs::create_directory_symlink(inbox_target, perch / "inbox");

    ASSERT_TRUE(stop_result("agent1", false));
    // The two marker links are gone, while the inbox stays as a link with the message behind it
    // untouched.
    EXPECT_EQ(tree(perch), (std::set<std::string>{"info.json", "inbox"}));
    EXPECT_EQ(read_file(home() / "poison-target"), "keep");
    EXPECT_EQ(read_file(home() / "ready-target"), "keep");
    EXPECT_EQ(tree(inbox_target), (std::set<std::string>{"a.msg", "keep.txt"}));

    // A message file that is a link stays a link, its target untouched.
    fs::remove(perch / "inbox");
    fs::create_directories(perch / "inbox");
    fs::create_symlink(home() / "msg-target", perch / "inbox" / "link.msg");
    ASSERT_TRUE(stop_result("agent1", false));
    EXPECT_EQ(tree(perch), (std::set<std::string>{"info.json", "inbox", "inbox/link.msg"}));
    EXPECT_EQ(read_file(home() / "msg-target"), "keep");
}

}  // namespace
