// End-to-end tests of `mirl run`: the built tool wraps real commands, other processes send to
// it over loopback TCP and through the spool, and the tests look at the files it leaves.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inbox/inbox_store.hpp"
#include "platform/handle.hpp"
#include "common/mirlery.hpp"
#include "platform/process.hpp"
#include "common/loopback.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/info.hpp"
#include "mirl/doctor.hpp"
#include "mirl/list.hpp"
#include "mirl/send.hpp"
#include "mirl/stop.hpp"
#include "support/child_process.hpp"
#include "support/command_run.hpp"
#include "support/sockets.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"
#include "support/wrapped_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::raw_length_prefix;
using testing_support::read_file;
using testing_support::SpawnedProcess;

namespace {

// Path of the built binary, compiled in by the build. Tests that start the tool themselves use it
// directly or hand it to a shell command as MIRL_BIN.
const std::string kMirl = MIRL_CLI_PATH;

// Fixture for a wrapper run against a temporary home. The usual order in a test is start(),
// wait_ready(), an action from outside, then checks on the perch, the registry and the log. The
// order matters: before wait_ready() there may be no `ready` file and no address to send to.
class RunTest : public testing_support::WrappedHome {
protected:
    // A path beside the home for files the commands write.
    fs::path scratch(const std::string& name) const { return home().parent_path() / name; }
    // One file collects the output of each start() in a test, so a test that compares the whole
    // content removes it first, and the others search in it.
    fs::path log() const { return scratch("wrapper.log"); }
    fs::path pid_file(const std::string& id) const {
        // The name has to match what the wrapper writes; the doctor test expects the same name in
        // its check `pid:.psyche-wrapper-bob.pid`.
        return home() / "status" / (".psyche-wrapper-" + id + ".pid");
    }

    // `mirl run ARGS...`, its output appended to log().
    std::unique_ptr<SpawnedProcess> start(std::vector<std::string> args,
                                          const std::vector<std::string>& env = {}) const {
        return start_run(std::move(args), env, log());
    }

    // Every entry of the inbox by name, with its content.
    std::map<std::string, std::string> inbox_entries(const std::string& id) const {
        // Names that do not end in .msg are kept too, so that a test can prove no temporary file
        // was left behind.
        std::map<std::string, std::string> entries;
        // With the error code a missing inbox gives an empty map instead of an exception, so a
        // perch that does not exist reads as one without messages.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(perch(id) / "inbox", ec)) {
            entries[entry.path().filename().string()] = read_file(entry.path());
        }
        return entries;
    }
    // The finished messages, as a reader takes them.
    std::map<std::string, std::string> inbox(const std::string& id) const {
        auto messages = inbox_entries(id);
        // The suffix is the only thing that marks a message as finished; any other entry is
        // dropped here and is visible through inbox_entries() alone.
        std::erase_if(messages, [](const auto& entry) { return !entry.first.ends_with(".msg"); });
        return messages;
    }
    // The texts come in the order of their file names, because the map sorts by key. The names
    // begin with a number of fixed width, 20 digits, so text order is also number order, and tests
    // may compare against a list in sending order.
    std::vector<std::string> texts(const std::string& id) const {
        std::vector<std::string> all;
        for (const auto& [name, text] : inbox(id)) all.push_back(text);
        return all;
    }

    // What a wrapper that has ended leaves: no `ready`, no pid file, no registry row.
    void expect_tidied(const std::string& id) const {
        // symlink_status looks at the entry itself, so a dangling link named `ready` would count
        // as left behind; a plain exists() would follow it and report nothing there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(perch(id) / "ready")));
        EXPECT_FALSE(fs::exists(pid_file(id)));
        // Compared with nullopt rather than tested for truth, so that a failure prints the address
        // that is still registered.
        EXPECT_EQ(common::registry::address_of(id, mirlery()), std::nullopt);
    }

    // Finds the first check of that name, or null. The pointer goes into the outcome's own list,
    // so the outcome must be held in a variable for as long as the result is used.
    const common::DoctorCheck* check(const common::DoctorOutcome& outcome, const std::string& name) const {
        for (const auto& c : outcome.checks)
            if (c.name == name) return &c;
        return nullptr;
    }
};

TEST_F(RunTest, AnnouncesTheAgentInTheFormatsTheOtherCommandsRead) {
    const fs::path env_seen = scratch("env.txt");
    // The child inherits the mask when it is started, and the mask belongs to the whole test
    // process, so it is put back right after start(). With a mask of 0 nothing is taken away from
    // the requested modes: a file created with 0666 would really show 0666 and fail the check
    // below.
    const mode_t old_umask = ::umask(0);  // what the wrapper creates must be owner-only anyway
    // `exec` lets sleep take over the shell's process, so the pid in info.json remains that of the
    // running command.
    auto wrapper = start({"--state", "live", "--restart", "on-failure", "bob", "--", "/bin/sh", "-c",
                          "echo \"$MIRL $LIVE\" > \"$SEEN\"; exec sleep 60"},
                         {"SEEN=" + env_seen.string()});
    ::umask(old_umask);
    ASSERT_TRUE(wait_ready("bob"));

    const auto info = nlohmann::ordered_json::parse(read_file(perch("bob") / "info.json"));
    // ordered_json keeps the keys as they stand in the file, so this comparison fixes their order
    // as well as their names.
    std::vector<std::string> keys;
    for (const auto& item : info.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"mirl_id", "started", "mode", "pid", "session_id",
                                              "state", "parent_pid", "cwd", "client"}));
    EXPECT_EQ(info["mirl_id"], "bob");
    EXPECT_TRUE(std::regex_match(info["started"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(info["mode"], "run");
    // The shape of a random UUID: the third group starts with the version digit 4, the fourth with
    // one of 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(info["session_id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(info["state"], "live");
    // Two processes are recorded: `parent_pid` is the wrapper, `pid` the command it runs. The
    // checks below make sure they are not mixed up.
    EXPECT_EQ(info["parent_pid"], wrapper->pid());
    EXPECT_EQ(info["cwd"], fs::current_path().string());
    EXPECT_EQ(info["client"], "sh");  // the program of the command, for list
    const auto child = common::info_pid(perch("bob"));
    ASSERT_TRUE(child);
    EXPECT_NE(*child, static_cast<std::uint32_t>(wrapper->pid()));
    EXPECT_TRUE(platform::pid_alive(*child));
    // Polled, because `ready` says nothing about how far the shell has got with its own script.
    // MIRL carries the id, and LIVE is 1 in a run started with the state live.
    EXPECT_TRUE(eventually([&] { return read_file(env_seen) == "bob 1\n"; }));

    const auto address = common::registry::address_of("bob", mirlery());
    ASSERT_TRUE(address);
    EXPECT_TRUE(address->starts_with("127.0.0.1:") && common::parse_socket_address(*address)) << *address;
    // The registry row and the pid file both name the wrapper, not the command, since it is the
    // wrapper that listens and that a stop has to reach.
    EXPECT_EQ(common::registry::pid_of("bob", mirlery()), static_cast<std::uint32_t>(wrapper->pid()));
    EXPECT_EQ(read_file(pid_file("bob")), std::to_string(wrapper->pid()) + "\n");

    // Directories must be 0700 and files 0600, whatever the umask was.
    const std::pair<fs::path, unsigned> modes[] = {
        {mirlery(), 0700},          {perch("bob"), 0700},       {perch("bob") / "inbox", 0700},
        {perch("bob") / "info.json", 0600}, {perch("bob") / "ready", 0600}, {home() / "status", 0700},
        {pid_file("bob"), 0600},
    };
    for (const auto& [path, mode] : modes) {
        // lstat does not follow links, so the mode is that of the entry itself. The mask 07777
        // keeps the setuid, setgid and sticky bits in the comparison, so a stray one fails too.
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_mode & 07777, mode) << path;
    }

    // From here on the other commands read what the wrapper wrote; they must agree that exactly
    // one agent is there and that it is healthy.
    const auto listed = mirl::list_result(false, false, false);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->online.size(), 1u);
    EXPECT_EQ(listed->online[0].id, "bob");
    EXPECT_TRUE(listed->online[0].is_live);
    const auto with_inbox = mirl::list_with_inbox(false, false, false);
    ASSERT_TRUE(with_inbox);
    EXPECT_EQ(with_inbox->online_client, std::vector<std::string>{"sh"});
    const auto doctor = mirl::doctor_result(false);
    for (const auto& [name, detail] : {std::pair{"stale perches", "1 active, 0 stale"},
                                       std::pair{"registry", "1 entries, all healthy"},
                                       std::pair{"pid files", "1 wrapper pid files, all alive"}}) {
        const auto* found = check(doctor, name);
        ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(found->detail, detail);
    }

    // A signal to the wrapper goes on to the command and ends the agent: no restart.
    wrapper->signal(SIGTERM);
    // 128 plus the signal number, as a shell reports it: SIGTERM is 15, so the status is 143. A
    // restart would keep the wrapper running and this wait would not see that status, although the
    // policy is on-failure.
    EXPECT_EQ(wrapper->wait_exit(), 128 + SIGTERM);
    expect_tidied("bob");
    // info.json outlives the agent. Only the pid is replaced, by the word `ended`, because the
    // system may give the number to an unrelated process; the session id and the client must still
    // be those of the run.
    const auto ended = common::read_info(perch("bob"));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->pid, common::PidValue(std::string("ended"))) << "a pid that is free again is not kept";
    EXPECT_EQ(ended->session_id, info["session_id"]);
    EXPECT_EQ(ended->client, "sh");
    EXPECT_TRUE(fs::is_directory(perch("bob") / "inbox"));
}

// All cases use the id bob one after the other, so each run also depends on the one before having
// given the perch up completely.
TEST_F(RunTest, ExitStatusOfTheCommandPassesThrough) {
    struct Case {
        const char* name;
        std::vector<std::string> command;
        int status;
    };
    // A command that ends itself with SIGTERM is reported as 128 + 15 = 143, and one that cannot
    // be started as 1, which a command could also return; the message in the log tells the two
    // apart.
    const Case cases[] = {
        {"success", {"/bin/sh", "-c", "exit 0"}, 0},
        {"failure", {"/bin/sh", "-c", "exit 3"}, 3},
        {"ended by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {"cannot be started", {"/nonexistent/agent"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"bob", "--"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        EXPECT_EQ(start(args)->wait_exit(), c.status) << c.name;
        expect_tidied("bob");
    }
    // The log holds the output of all four runs by now, hence a search and not a comparison.
    EXPECT_NE(read_file(log()).find("mirl: cannot start /nonexistent/agent: No such file or directory"),
              std::string::npos)
        << read_file(log());
}

TEST_F(RunTest, CommandThatIgnoresTheSignalIsKilledAfterABound) {
    // A signal ignored with an empty trap stays ignored in the programs the shell starts, so
    // neither the shell nor its sleep reacts to the request. Only SIGKILL, which cannot be
    // ignored, ends the loop.
    auto wrapper = start({"bob", "--", "/bin/sh", "-c", "trap '' TERM INT HUP; while :; do sleep 1; done"});
    ASSERT_TRUE(wait_ready("bob"));
    wrapper->signal(SIGHUP);
    // SIGHUP was sent but the status is 128 + 9 = 137: it tells how the command really ended, not
    // what the wrapper was asked to do.
    EXPECT_EQ(wrapper->wait_exit(), 128 + SIGKILL);
    expect_tidied("bob");
}

TEST_F(RunTest, RefusesAnInvalidIdAPerchThatIsOnlineAndBadUsage) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 1 stands for an id that is refused, with the exact message; status 2 for wrong usage,
    // whose text is not compared and so is left empty here. The message must be fit for a
    // terminal: the byte 0xFF comes out as the UTF-8 form of U+FFFD (EF BF BD) and the tab as a
    // question mark. The long id is one byte over the limit.
    const Case cases[] = {
        {"dot dot", {"..", "--", "true"}, 1, "mirl: invalid perch id: ..\n"},
        {"slash", {"a/b", "--", "true"}, 1, "mirl: invalid perch id: a/b\n"},
        {"drive", {"C:", "--", "true"}, 1, "mirl: invalid perch id: C:\n"},
        {"not UTF-8", {"b\xff", "--", "true"}, 1, "mirl: invalid perch id: b\xEF\xBF\xBD\n"},
        {"control character", {"a\tb", "--", "true"}, 1, "mirl: invalid perch id: a?b\n"},
        {"leading blank", {" bob", "--", "true"}, 1, "mirl: invalid perch id:  bob\n"},
        {"trailing blank", {"bob ", "--", "true"}, 1, "mirl: invalid perch id: bob \n"},
        {"pid file name too long", {std::string(common::kLongestAgentId + 1, 'b'), "--", "true"}, 1,
         "mirl: invalid perch id: " + std::string(common::kLongestAgentId + 1, 'b') + "\n"},
        {"no command", {"bob"}, 2, ""},
        {"unknown state", {"--state", "Live", "bob", "--", "true"}, 2, ""},
        {"unknown restart policy", {"--restart", "always", "bob", "--", "true"}, 2, ""},
        {"no JSON outcome", {"--json", "bob", "--", "true"}, 2, ""},
    };
    for (const Case& c : cases) {
        // The log is appended to, so the message of the case before would break the exact
        // comparison.
        fs::remove(log());
        EXPECT_EQ(start(c.args)->wait_exit(), c.status) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(read_file(log()), c.message) << c.name;
        }
    }
    // Holds when the directory is missing and also when it exists but is empty. It has to be
    // checked before the first successful run below creates a perch.
    EXPECT_FALSE(fs::exists(mirlery()) && !fs::is_empty(mirlery())) << "nothing created";

    auto holder = start({"bob", "--", "sleep", "60"});
    ASSERT_TRUE(wait_ready("bob"));
    fs::remove(log());
    EXPECT_EQ(start({"bob", "--", "true"})->wait_exit(), 1);
    EXPECT_EQ(read_file(log()), "mirl: perch bob is online already\n");
    // The refused run must leave the holder's registry row and `ready` alone; had it cleaned up
    // after itself as an ended wrapper does, the running agent could no longer be reached.
    EXPECT_EQ(common::registry::pid_of("bob", mirlery()), static_cast<std::uint32_t>(holder->pid()));
    EXPECT_TRUE(fs::exists(perch("bob") / "ready"));
    // A wait of 0 ms only asks: nullopt means that the process has not ended.
    EXPECT_EQ(holder->wait_exit(0ms), std::nullopt) << "the first agent keeps running";
}

TEST_F(RunTest, StopEndsTheAgentForGoodEvenWithRestartOnFailure) {
    // The two states differ in what a stop leaves: the perch of `working` is removed, that of
    // `listener` stays with its info marked as ended.
    for (const char* state : {"listener", "working"}) {
        SCOPED_TRACE(state);
        auto wrapper = start({"--state", state, "--restart", "on-failure", "bob", "--", "sleep", "60"});
        ASSERT_TRUE(wait_ready("bob"));
        // The pid has to be read before the stop, which either replaces it with `ended` or removes
        // the file along with the perch.
        const auto child = common::info_pid(perch("bob"));
        ASSERT_TRUE(mirl::stop_result(std::string("bob"), false));
        // Stop asks the wrapper, which passes the request on to its command.
        EXPECT_EQ(wrapper->wait_exit(), 128 + SIGTERM);
        EXPECT_FALSE(platform::pid_alive(*child));
        expect_tidied("bob");
        if (std::string(state) == "working") {
            // The wrapper tidies up after the stop has removed the perch. Were it to write
            // info.json then, the directory would appear again.
            EXPECT_FALSE(fs::exists(perch("bob"))) << "the removed perch is not brought back";
        } else {
            EXPECT_EQ(common::read_info(perch("bob"))->pid, common::PidValue(std::string("ended")))
                << "no restart after a stop";
        }
    }
}

TEST_F(RunTest, CommandThatCannotBeStartedLeavesNothingItCreated) {
    // A program given as a path and one looked up in PATH must fail alike. The third case has a
    // perch with a message in it, which the failed run did not create and so must not remove.
    const struct {
        const char* name;
        const char* program;
        bool perch_existed;
    } cases[] = {
        {"new perch, path", "/nonexistent/agent", false},
        {"new perch, looked up in PATH", "no-such-agent-command", false},
        {"existing perch", "/nonexistent/agent", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log());
        if (c.perch_existed) testing_support::write_file(perch("bob") / "inbox" / "kept.msg", "delivered earlier");
        EXPECT_EQ(start({"bob", "--", c.program})->wait_exit(), 1);
        EXPECT_EQ(read_file(log()), std::string("mirl: cannot start ") + c.program + ": No such file or directory\n");
        expect_tidied("bob");
        if (c.perch_existed) {
            // All entries are compared, not only finished messages, so the failed run may neither
            // lose the old message nor add a file of its own.
            EXPECT_EQ(inbox_entries("bob"), (std::map<std::string, std::string>{{"kept.msg", "delivered earlier"}}));
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(perch("bob"))));
        }
        // The next case needs to start without a perch; where there is none already, remove_all
        // does nothing.
        fs::remove_all(perch("bob"));
    }
}

TEST_F(RunTest, CommandDoesNotOutliveAKilledWrapper) {
    const fs::path pid_seen = scratch("command.pid");
    // The shell writes its own pid and then becomes sleep through `exec`, so the number in the
    // file is that of the command itself.
    auto wrapper = start({"bob", "--", "/bin/sh", "-c", "echo $$ > \"$SEEN\"; exec sleep 60"},
                         {"SEEN=" + pid_seen.string()});
    ASSERT_TRUE(wait_ready("bob"));
    // The file exists from the moment the shell opens it, before the pid is in it; an empty file
    // therefore counts as not written yet.
    ASSERT_TRUE(eventually([&] { return !read_file(pid_seen).empty(); }));
    // SIGKILL cannot be caught, so the wrapper gets no chance to end the command or to tidy up.
    // The command has to end all the same, and the perch stays behind as stale.
    wrapper->signal(SIGKILL);
    ASSERT_EQ(wrapper->wait_exit(), 128 + SIGKILL);
    // The command comes to this test (a subreaper) once orphaned; collecting it proves it ended.
    ASSERT_TRUE(testing_support::reap_children());
    EXPECT_FALSE(platform::pid_alive(static_cast<platform::Pid>(std::stoul(read_file(pid_seen)))));
    EXPECT_TRUE(common::perch_path_stale(perch("bob")));
    EXPECT_FALSE(common::perch_path_online(perch("bob")));

    // A new run takes the perch over at once.
    auto again = start({"bob", "--", "sleep", "60"});
    // Both conditions are needed: the killed wrapper left a registry row, so a row alone proves
    // nothing until it carries the pid of the new wrapper.
    EXPECT_TRUE(eventually([&] {
        return common::registry::pid_of("bob", mirlery()) == static_cast<std::uint32_t>(again->pid()) &&
               common::perch_path_online(perch("bob"));
    })) << read_file(log());
}

TEST_F(RunTest, StopEndsTheAgentsWholeProcessGroupAndARunWaitsForIt) {
    // In the second case the trap comes before the child is started, so shell and sleep both
    // ignore SIGTERM and the status is 137. In the third only the background child ignores it: the
    // shell ends with 143, yet the child still has to go. The wrapper must therefore deal with the
    // whole group, not just with the process whose status it returns.
    const struct {
        const char* name;
        const char* child;  // started in the background, its pid in $KID
        const char* trap;   // shell code run first: the grace time is used only when the request is ignored
        int status;
    } cases[] = {
        {"the command ends on the request", "sleep 60", "", 128 + SIGTERM},
        {"the command ignores the request", "sleep 60", "trap '' TERM;", 128 + SIGKILL},
        {"only its child ignores the request", "(trap '' TERM; exec sleep 60)", "", 128 + SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path kid_seen = scratch("kid.pid");
        // Left from the case before, the file would satisfy the wait below at once with an old
        // pid.
        fs::remove(kid_seen);
        auto wrapper = start({"bob", "--", "/bin/sh", "-c",
                              std::string(c.trap) + c.child + " & echo $! > \"$KID\"; wait; wait"},
                             {"KID=" + kid_seen.string()});
        ASSERT_TRUE(wait_ready("bob"));
        ASSERT_TRUE(eventually([&] { return !read_file(kid_seen).empty(); }));
        const auto kid = static_cast<platform::Pid>(std::stoul(read_file(kid_seen)));

        ASSERT_TRUE(mirl::stop_result(std::string("bob"), false));
        EXPECT_FALSE(fs::exists(perch("bob") / "ready")) << "offline as soon as stop returns";
        // Only here is the wrapper sure to be running still, since the shell itself sits out the
        // grace time. In the other cases the shell ends on the request and the wrapper may be gone
        // already.
        if (c.status == 128 + SIGKILL) {
            EXPECT_EQ(wrapper->wait_exit(0ms), std::nullopt) << "stop does not wait out the grace time";
        }
        // The same id again, while the old wrapper may still be giving its command the grace time.
        auto next = start({"bob", "--", "sleep", "60"});
        EXPECT_EQ(wrapper->wait_exit(), c.status);
        // The longer bound leaves room for the old command's grace time, which has to pass before
        // the new agent gets ready.
        ASSERT_TRUE(eventually([&] { return fs::exists(perch("bob") / "ready"); }, 20s)) << read_file(log());
        EXPECT_EQ(common::registry::pid_of("bob", mirlery()), static_cast<std::uint32_t>(next->pid()));
        EXPECT_EQ(next->wait_exit(0ms), std::nullopt);

        // The old command's background child was in its group: it ended too, and came to this
        // test (a subreaper) to be collected.
        EXPECT_TRUE(eventually([&] { return !platform::pid_alive(kid) || ::waitpid(static_cast<pid_t>(kid), nullptr, WNOHANG) > 0; }));
        EXPECT_FALSE(platform::pid_alive(kid));
        next.reset();
        ASSERT_TRUE(testing_support::reap_children());
    }
}

TEST_F(RunTest, QueuedMessagesReachTheInboxAtStartAndWhenMarked) {
    make_perch("bob");
    // There is a perch but no wrapper, so nobody listens: the message goes to the spool and the
    // status is Queued, not Sent.
    ASSERT_EQ(mirl::send_result("bob", "alice", "hello bob")->status, common::SendStatus::Queued);
    ASSERT_EQ(mirl::send_result("bob", "", "no sender")->status, common::SendStatus::Queued);

    auto wrapper = start({"bob", "--", "sleep", "60"});
    // That nothing is pending is taken below as proof that the files are there: a message must be
    // in the inbox before its row leaves the queue.
    ASSERT_TRUE(eventually([&] { return common::spool::pending_count("bob", mirlery()) == 0; }));
    // A sender becomes a first line `__REPLY_TO__:alice`; an empty sender gives no such line. Each
    // body gets a closing newline, and the queue order is kept.
    EXPECT_EQ(texts("bob"), (std::vector<std::string>{"__REPLY_TO__:alice\nhello bob\n", "no sender\n"}));
    EXPECT_EQ(common::spool::totals("bob", mirlery())->rows, 0) << "drained rows are deleted";
    const auto listed = mirl::list_result(false, false, false);
    ASSERT_TRUE(listed && listed->online.size() == 1);
    EXPECT_EQ(listed->online[0].pending, 0u);
    // The marker is polled for by itself, because it may go a moment after the last row.
    EXPECT_TRUE(eventually([&] { return !fs::exists(perch("bob") / ".has-messages"); }));

    // A message queued while the agent runs (a sender that found no registry row) is drained
    // when its marker is written.
    ASSERT_TRUE(common::spool::enqueue("bob", "carol", "later", mirlery()));
    ASSERT_TRUE(eventually([&] { return common::spool::pending_count("bob", mirlery()) == 0; }));
    ASSERT_EQ(inbox("bob").size(), 3u);
    EXPECT_EQ(texts("bob").back(), "__REPLY_TO__:carol\nlater\n");
}

TEST_F(RunTest, SpoolThatCannotBeReadIsReportedAndDeliveryGoesOn) {
    // 4096 times the letter x has no SQLite header, so the library refuses the file with the
    // message searched for below.
    testing_support::write_file(perch("bob") / "spool.db", std::string(4096, 'x'));
    auto wrapper = start({"bob", "--", "sleep", "60"});
    ASSERT_TRUE(wait_ready("bob"));
    ASSERT_TRUE(eventually([&] {
        return read_file(log()).find("mirl: bob: cannot move queued messages to the inbox: file is not a database\n") !=
               std::string::npos;
    })) << read_file(log());
    // Direct delivery does not need the spool, so a broken database must not end the wrapper or
    // keep it from accepting a send.
    ASSERT_EQ(mirl::send_result("bob", "alice", "still here")->status, common::SendStatus::Sent);
    EXPECT_EQ(texts("bob"), std::vector<std::string>{"__REPLY_TO__:alice\nstill here\n"});
}

TEST_F(RunTest, ConcurrentSendersAllLandInTheInbox) {
    auto wrapper = start({"bob", "--", "sleep", "60"});
    ASSERT_TRUE(wait_ready("bob"));
    constexpr int kSenders = 8;
    constexpr int kEach = 25;
    // Each sender stops at its first message that was not taken directly; a fallback to the queue
    // counts as a failure too. Together they send 8 * 25 = 200 messages.
    const int failures = testing_support::failures_when_run_at_once(kSenders, [](int sender) {
        for (int i = 0; i < kEach; ++i) {
            auto sent = mirl::send_result("bob", "s" + std::to_string(sender),
                                          "message " + std::to_string(sender) + "-" + std::to_string(i));
            if (!sent || sent->status != common::SendStatus::Sent) return false;
        }
        return true;
    });
    EXPECT_EQ(failures, 0);
    // Sent means stored: no waiting here.
    std::multiset<std::string> expected;
    for (int s = 0; s < kSenders; ++s)
        for (int i = 0; i < kEach; ++i)
            expected.insert("__REPLY_TO__:s" + std::to_string(s) + "\nmessage " + std::to_string(s) + "-" +
                            std::to_string(i) + "\n");
    const auto stored = texts("bob");
    EXPECT_EQ(std::multiset<std::string>(stored.begin(), stored.end()), expected);
    EXPECT_EQ(common::spool::totals("bob", mirlery())->rows, 0) << "nothing spooled";
}

TEST_F(RunTest, RestartOnFailureStartsTheCommandAgainUntilItSucceeds) {
    const fs::path runs = scratch("runs");
    const fs::path flag = scratch("flag");
    // Left by a stop that was cut short: an earlier agent's, which must not stop this one.
    testing_support::write_file(perch("bob") / "poison", "");
    // The first run finds no flag, creates it and fails with 2; the second finds it and succeeds.
    // Each run adds a line to the file, so the number of starts can be read from it.
    auto wrapper = start({"--restart", "on-failure", "bob", "--", "/bin/sh", "-c",
                          "echo run >> \"$RUNS\"; [ -e \"$FLAG\" ] && exit 0; touch \"$FLAG\"; exit 2"},
                         {"RUNS=" + runs.string(), "FLAG=" + flag.string()});
    // The status is that of the last run. The 2 of the first appears only in the log.
    EXPECT_EQ(wrapper->wait_exit(), 0);
    EXPECT_EQ(read_file(runs), "run\nrun\n");
    EXPECT_NE(read_file(log()).find("mirl: bob: the command ended with status 2; starting it again in 1 s\n"),
              std::string::npos)
        << read_file(log());
    expect_tidied("bob");

    // The restart is counted in the perch, kept once the wrapper has ended (a wrapper that gave
    // up tells how often it tried), shown by the live view, and gone with a stop.
    EXPECT_EQ(read_file(perch("bob") / "restarts"), "1\n");
    const auto top = testing_support::run_command({kMirl, "top", "--once"});
    ASSERT_EQ(top.status, 0) << top.err;
    const auto lines = testing_support::lines_of(top.out);
    ASSERT_EQ(lines.size(), 2u) << top.out;
    // The value is cut out at the offset of its heading, so other columns may change. Three
    // characters are compared, `1` and two blanks, so that 10 or 15 does not pass for 1.
    const std::size_t column = lines[0].find("RESTARTS");
    ASSERT_NE(column, std::string::npos) << top.out;
    EXPECT_TRUE(lines[1].starts_with("bob ")) << top.out;
    EXPECT_EQ(lines[1].substr(column, 3), "1  ") << top.out;
    ASSERT_TRUE(mirl::stop_result(std::string("bob"), false));
    EXPECT_FALSE(fs::exists(fs::symlink_status(perch("bob") / "restarts")));
}

TEST_F(RunTest, WrapperOutlivesAStandardErrorNobodyReads) {
    const fs::path flag = scratch("flag");
    // The restart notice goes to a pipe whose reader is gone: the wrapper must go on and start
    // the command again rather than die of SIGPIPE with its agent half tidied.
    SpawnedProcess shell({"/bin/bash", "-c",
                          "set -o pipefail; \"$MIRL_BIN\" run --restart on-failure bob -- /bin/sh -c "
                          "'[ -e \"$FLAG\" ] && exit 0; touch \"$FLAG\"; exit 2' 2>&1 | true"},
                         {"MIRL_BIN=" + kMirl, "FLAG=" + flag.string()});
    // The first run of the command ends with 2, so a 0 from the wrapper means that it got past the
    // notice and ran the command a second time.
    EXPECT_EQ(shell.wait_exit(), 0);
    EXPECT_TRUE(fs::exists(flag));
    expect_tidied("bob");
}

TEST_F(RunTest, RestartOnFailureGivesUpAfterFiveRestartsWithinAMinute) {
    const fs::path runs = scratch("runs");
    auto wrapper = start({"--restart", "on-failure", "bob", "--", "/bin/sh", "-c", "echo run >> \"$RUNS\"; exit 1"},
                         {"RUNS=" + runs.string()});
    // Back-off 1 + 2 + 4 + 8 + 16 seconds.
    EXPECT_EQ(wrapper->wait_exit(60s), 1);
    // Six lines: the first start and five restarts.
    EXPECT_EQ(read_file(runs), "run\nrun\nrun\nrun\nrun\nrun\n");
    const std::string said = read_file(log());
    for (const char* delay : {"1 s", "2 s", "4 s", "8 s", "16 s"})
        EXPECT_NE(said.find(std::string("starting it again in ") + delay + "\n"), std::string::npos) << delay;
    EXPECT_NE(said.find("mirl: bob: the command failed again after 5 restarts within 60 s; giving up (status 1)\n"),
              std::string::npos)
        << said;
    expect_tidied("bob");
    // The count is of restarts, not of runs, hence 5 where the command ran six times.
    EXPECT_EQ(read_file(perch("bob") / "restarts"), "5\n");
}

// Each of the 12 trials queues 8 messages and kills the wrapper at a random moment. Whatever state
// the kill leaves, a later run has to finish the work so that each of the 96 messages ends up in
// exactly one file.
TEST_F(RunTest, KillingTheWrapperDuringADrainLosesAndDuplicatesNothing) {
    make_perch("bob");
    // Seeded anew for each run of the test, so the kills fall at other moments every time.
    std::mt19937 random(std::random_device{}());
    for (int trial = 0; trial < 12; ++trial) {
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(common::spool::enqueue("bob", "alice", "t" + std::to_string(trial) + "-" + std::to_string(i),
                                               mirlery()));
        }
        // `cat` ends when its input does, so the orphaned command goes away with the pipe.
        auto wrapper = start({"bob", "--", "cat"});
        // Anything from 0 to 150 ms: the kill may come before the drain, between storing a file
        // and deleting its row, or after everything is done.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
        wrapper->signal(SIGKILL);
        ASSERT_TRUE(wrapper->wait_exit());
        // The test holds the writing end of the command's input; until it is closed, `cat` could
        // wait for input and reap_children() for `cat`.
        wrapper->close_stdin();
        ASSERT_TRUE(testing_support::reap_children());
    }
    {
        // A last run that nobody interrupts drains what the killed ones left queued.
        auto wrapper = start({"bob", "--", "sleep", "60"});
        ASSERT_TRUE(eventually([&] { return common::spool::pending_count("bob", mirlery()) == 0; }));
    }

    std::multiset<std::string> expected;
    for (int trial = 0; trial < 12; ++trial)
        for (int i = 0; i < 8; ++i)
            expected.insert(common::frame_message("alice", "t" + std::to_string(trial) + "-" + std::to_string(i)));
    std::multiset<std::string> stored;
    // The unfiltered listing is used on purpose: a temporary file left by a kill in the midst of
    // writing would fail the name check.
    for (const auto& [name, content] : inbox_entries("bob")) {
        EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]{20}-spool-[0-9]{20}\\.msg"))) << name << " is no message";
        stored.insert(content);
    }
    // A row drained again after a kill must not give a second file; a second copy would make the
    // stored multiset larger than the expected one.
    EXPECT_EQ(stored, expected) << "one file per row, and no temporary file left";
    EXPECT_EQ(common::spool::totals("bob", mirlery())->rows, 0) << "every drained row is deleted";
}

TEST_F(RunTest, AWrapperDrainingALargeSpoolStillTakesSendsAndStops) {
    // Enough queued messages that draining them keeps the wrapper busy for a good while.
    constexpr int kQueued = 2000;
    make_perch("bob");
    std::multiset<std::string> expected;
    {
        // The block closes the database before the wrapper starts. The rows go in directly within
        // one transaction, because 2000 separate commits would each have to reach the disk.
        auto db = common::spool::open("bob", mirlery());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(common::exec(db->get(), "BEGIN"));
        for (int i = 0; i < kQueued; ++i) {
            const std::string body = "queued " + std::to_string(i);
            ASSERT_TRUE(common::run(db->get(), "INSERT INTO messages (from_id, body, created_at) VALUES ('alice', ?1, 1)",
                                    {body}));
            expected.insert(common::frame_message("alice", body));
        }
        ASSERT_TRUE(common::exec(db->get(), "COMMIT"));
    }
    // Every message, wherever it is: in the inbox or still queued.
    const auto held = [&] {
        std::multiset<std::string> all;
        for (const auto& [name, text] : inbox("bob")) all.insert(text);
        for (const auto& row : common::spool::pending("bob", mirlery()).value_or(std::vector<common::SpoolRow>{})) {
            all.insert(common::frame_message(row.from_id, row.body));
        }
        return all;
    };

    auto wrapper = start({"bob", "--", "sleep", "60"});
    ASSERT_TRUE(wait_ready("bob"));
    for (int i = 0; i < 3; ++i) {
        // Waiting for the inbox to grow past this count shows that the drain is under way before
        // each send. The sends that arrived earlier are part of the count already.
        const std::size_t drained = inbox("bob").size();
        // Sent in the midst of the drain, unless a fast disk has finished it already.
        ASSERT_TRUE(eventually([&] {
            return inbox("bob").size() > drained || common::spool::pending_count("bob", mirlery()) == 0;
        }));
        const std::string body = "direct " + std::to_string(i);
        auto sent = mirl::send_result("bob", "carol", body);
        ASSERT_TRUE(sent) << sent.error();
        // A queued message would also arrive in the end, so the status is checked: Sent means that
        // the wrapper answered while it was busy draining.
        EXPECT_EQ(sent->status, common::SendStatus::Sent) << "taken while the drain goes on";
        expected.insert(common::frame_message("carol", body));
    }

    ASSERT_TRUE(mirl::stop_result(std::string("bob"), false));
    EXPECT_EQ(wrapper->wait_exit(), 128 + SIGTERM) << "the stop ends the drain";
    // A stop may leave rows in the queue, but none may be lost, and none may be stored and still
    // be queued, which would show here as a second copy.
    EXPECT_EQ(held(), expected) << "each message once, drained or still queued";

    // The next run takes the perch and drains the rest.
    auto next = start({"bob", "--", "sleep", "60"});
    ASSERT_TRUE(wait_ready("bob")) << read_file(log());
    ASSERT_TRUE(eventually([&] { return common::spool::pending_count("bob", mirlery()) == 0; }, 120s));
    EXPECT_EQ(held(), expected);
    // held() would also accept messages in the queue. The size pins all 2003, 2000 queued and 3
    // direct, to the inbox.
    EXPECT_EQ(inbox("bob").size(), expected.size()) << "all in the inbox";
}

TEST_F(RunTest, DoctorFixCleansUpAfterAKilledWrapper) {
    auto wrapper = start({"bob", "--", "cat"});
    ASSERT_TRUE(wait_ready("bob"));
    // Gives the wrapper no chance to tidy up, so `ready`, the registry row and the pid file stay
    // behind for doctor to find.
    wrapper->signal(SIGKILL);
    ASSERT_EQ(wrapper->wait_exit(), 128 + SIGKILL);
    wrapper->close_stdin();
    ASSERT_TRUE(testing_support::reap_children());

    const std::string pid_name = "pid:.psyche-wrapper-bob.pid";
    // Only reports. The same call with true repairs, so the warnings must be collected first.
    const auto before = mirl::doctor_result(false);
    for (const char* name : {"perch:bob", "registry", pid_name.c_str()}) {
        const auto* found = check(before, name);
        ASSERT_NE(found, nullptr) << name;
        EXPECT_EQ(found->status, "warn") << name;
    }
    const auto fixed = mirl::doctor_result(true);
    EXPECT_EQ(check(fixed, "perch:bob")->detail, "stale -- removed ready file");
    EXPECT_EQ(check(fixed, "registry")->detail, "0 alive, 1 stale -- cleaned");
    // The repaired home has to look just like the one a wrapper leaves when it ends in order.
    expect_tidied("bob");
    const auto after = mirl::doctor_result(false);
    EXPECT_EQ(check(after, "stale perches")->detail, "0 active, 0 stale");
    EXPECT_EQ(check(after, "registry")->detail, "no entries");
    EXPECT_EQ(check(after, "pid files")->detail, "0 wrapper pid files, all alive");
}

TEST_F(RunTest, ConnectionsFromAnotherUserStoreNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    auto wrapper = start({"bob", "--", "sleep", "60"});
    ASSERT_TRUE(wait_ready("bob"));
    // Looked up before the other user comes in, since the directories are 0700 and that user could
    // not read the registry.
    const auto address = common::parse_socket_address(*common::registry::address_of("bob", mirlery()));
    ASSERT_TRUE(address);

    // The body runs in a forked process, which can hand back only an exit status: 3 for no
    // connection, 1 for a message that was taken, 0 for one that was not.
    testing_support::Forked other = testing_support::as_user(testing_support::kNobody, [&] {
        auto connection = platform::connect_with_timeout(*address, 2s);
        if (!connection) return 3;
        const bool taken = common::write_framed_message(*connection, "mallory", "rm -rf ~").has_value() &&
                           platform::await_receipt(*connection, 5s).has_value();
        return taken ? 1 : 0;
    });
    ASSERT_TRUE(other.started());
    // Without a value the process did not finish within 30 seconds, and the message below prints
    // -1.
    const auto status = other.finish(30s);
    // 0: reset after the record was written; 3: reset before the connection was seen to be
    // made (a listener quicker than a loaded sender). Either way nothing was taken.
    EXPECT_TRUE(status == 0 || status == 3) << "status " << status.value_or(-1);
    EXPECT_TRUE(inbox("bob").empty());

    // The wrapper must have survived the refused connection and go on serving its own user.
    ASSERT_EQ(mirl::send_result("bob", "alice", "same user")->status, common::SendStatus::Sent);
    EXPECT_EQ(texts("bob"), std::vector<std::string>{"__REPLY_TO__:alice\nsame user\n"});
}

TEST_F(RunTest, MalformedRecordsAreResetAndNothingIsStored) {
    auto wrapper = start({"bob", "--", "sleep", "60"});
    ASSERT_TRUE(wait_ready("bob"));
    const auto address = common::registry::address_of("bob", mirlery());
    ASSERT_TRUE(address && common::parse_socket_address(*address));
    // True only when a receipt came back. A failed connection also gives false, so the refusals
    // alone would prove little; the good record at the end shows that the same path does deliver.
    const auto deliver = [&](const std::string& bytes) {
        const platform::Handle connection = testing_support::connect_to(*address);
        if (!connection.valid()) return false;
        EXPECT_TRUE(testing_support::send_in_pieces(connection, bytes)) << "sent short";
        return platform::await_receipt(connection, 5s).has_value();
    };

    struct Case {
        const char* name;
        std::string bytes;
    };
    // The first case sends nothing but a length of 67108865, one more than 64 MiB. In the second
    // the length covers `a` and the newline, so X is left over. The third gives its size
    // explicitly, because a literal of zero bytes would otherwise make an empty string. The fourth
    // promises 10 bytes and sends 3.
    const Case cases[] = {
        {"length above 64 MiB", raw_length_prefix(64 * 1024 * 1024 + 1)},
        {"bytes after the record", raw_length_prefix(2) + "a\nX"},
        {"ends inside the length", std::string("\0\0", 2)},
        {"ends inside the text", raw_length_prefix(10) + "abc"},
        {"nothing at all", ""},
    };
    for (const Case& c : cases) EXPECT_FALSE(deliver(c.bytes)) << c.name;
    EXPECT_TRUE(inbox("bob").empty());

    // Whatever bytes a well-formed record holds are stored exactly.
    const std::string framed("hi \t\xC3\xA9\r there\n");
    EXPECT_TRUE(deliver(raw_length_prefix(static_cast<std::uint32_t>(framed.size())) + framed));
    EXPECT_EQ(texts("bob"), std::vector<std::string>{framed});
}

TEST_F(RunTest, SilentSenderIsResetWithoutHoldingUpOthers) {
    auto wrapper = start({"bob", "--", "sleep", "60"});
    ASSERT_TRUE(wait_ready("bob"));
    const auto address = common::parse_socket_address(*common::registry::address_of("bob", mirlery()));
    auto silent = platform::connect_with_timeout(*address, 2s);
    ASSERT_TRUE(silent);
    // The beginning of a length and then nothing more, with the connection left open: the wrapper
    // cannot tell it from a slow sender until its own time limit has passed.
    ASSERT_EQ(::send(silent->get(), "\0\0", 2, MSG_NOSIGNAL), 2);

    // Sent while the silent connection is still open; a wrapper that served one connection after
    // the other would be stuck on it here.
    ASSERT_EQ(mirl::send_result("bob", "alice", "not held up")->status, common::SendStatus::Sent);
    EXPECT_EQ(inbox("bob").size(), 1u);

    pollfd reset{silent->get(), POLLIN, 0};
    // A reset makes the socket readable, so poll returns 1; after 30 seconds without one it
    // returns 0.
    ASSERT_EQ(::poll(&reset, 1, 30'000), 1) << "the silent sender is cut off";
    char byte;
    // An orderly close would give 0 here. A reset gives -1 with ECONNRESET, which tells the sender
    // that its record was not taken.
    EXPECT_EQ(::recv(silent->get(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(inbox("bob").size(), 1u);
}

TEST_F(RunTest, InteractiveCommandReadsTheTerminal) {
    // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal; it is meant
    // for the wrapper.
    platform::Handle terminal{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    ASSERT_TRUE(terminal.valid());
    ASSERT_EQ(::grantpt(terminal.get()), 0);
    ASSERT_EQ(::unlockpt(terminal.get()), 0);
    const fs::path typed = scratch("typed");
    SpawnedProcess wrapper({kMirl, "run", "bob", "--", "/bin/sh", "-c", "head -n 1 > \"$TYPED\""},
                           {"TYPED=" + typed.string()}, {}, ::ptsname(terminal.get()));
    ASSERT_TRUE(wait_ready("bob"));
    // Bytes written to the master side arrive as typed input. The newline completes the line,
    // which the terminal holds back until then.
    ASSERT_EQ(::write(terminal.get(), "hello\n", 6), 6);
    // Outside the terminal's foreground group the read would stop the command (SIGTTIN).
    EXPECT_EQ(wrapper.wait_exit(), 0);
    EXPECT_EQ(read_file(typed), "hello\n");
}

// A full-screen agent ended by a stop, or by its own crash, leaves raw line settings and its
// screen modes behind; the wrapper gives the terminal back as it found it.
TEST_F(RunTest, TerminalIsGivenBackAsItWasFoundWhenTheAgentEnds) {
    // The agent's modes: raw input, the alternate screen, the cursor hidden, mouse reports and
    // bracketed paste on.
    const std::string modes = "stty raw -echo; printf '\\033[?1049h\\033[?25l\\033[?1000h\\033[?2004h'; : > \"$MARK\"; ";
    struct Ending {
        const char* name;
        std::string then;  // what the command does once it has set its modes
        bool stop;
    };
    const Ending endings[] = {{"mirl stop", "exec sleep 60", true}, {"a crash", "sleep 1; kill -9 $$", false}};
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        // The test keeps the other side open, so reading never meets an end of file. O_NONBLOCK
        // lets the read loop below stop when nothing is left instead of waiting for ever.
        platform::Handle terminal{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)};
        ASSERT_TRUE(terminal.valid());
        ASSERT_EQ(::grantpt(terminal.get()), 0);
        ASSERT_EQ(::unlockpt(terminal.get()), 0);
        // Held open here too, so that what the wrapper drew stays readable after it has gone.
        platform::Handle slave{::open(::ptsname(terminal.get()), O_RDWR | O_NOCTTY | O_CLOEXEC)};
        ASSERT_TRUE(slave.valid());
        // Taken before the wrapper starts, because the wrapper has to restore what it found and
        // not some default.
        termios before{};
        ASSERT_EQ(::tcgetattr(slave.get(), &before), 0);
        const fs::path mark = scratch(std::string("modes-set-") + (ending.stop ? "stop" : "crash"));
        SpawnedProcess wrapper({kMirl, "run", "bob", "--", "/bin/sh", "-c", modes + ending.then},
                               {"MARK=" + mark.string()}, {}, ::ptsname(terminal.get()));
        ASSERT_TRUE(eventually([&] { return fs::exists(mark); }));
        termios during{};
        ASSERT_EQ(::tcgetattr(slave.get(), &during), 0);
        // `stty raw` clears ICANON. Without this check the test would pass even if the agent had
        // changed nothing.
        ASSERT_EQ(during.c_lflag & ICANON, 0u) << "the agent made the terminal raw";
        if (ending.stop) {
            ASSERT_TRUE(mirl::stop_result(std::string("bob"), false));
        }
        // The status is left open, as the two endings differ in it; what matters is that the
        // wrapper has ended and so has finished with the terminal.
        ASSERT_TRUE(wrapper.wait_exit().has_value());

        termios after{};
        ASSERT_EQ(::tcgetattr(slave.get(), &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        std::string drawn;
        char buffer[4096];
        // Ends on the error that an empty non-blocking terminal returns, or on 0.
        for (ssize_t got; (got = ::read(terminal.get(), buffer, sizeof buffer)) > 0;) drawn.append(buffer, got);
        // Bracketed paste is the last mode the agent sets, so whatever follows its last occurrence
        // was written after the agent had set them all; a reset drawn earlier does not count.
        const std::size_t set = drawn.rfind("\x1b[?2004h");
        ASSERT_NE(set, std::string::npos) << drawn;
        const std::string reset = drawn.substr(set);
        // A mode is undone by the opposite letter: l for those the agent switched on with h, but h
        // for the cursor, which it had hidden with l.
        for (const char* mode : {"\x1b[?1049l", "\x1b[?25h", "\x1b[?1000l", "\x1b[?2004l"})
            EXPECT_NE(reset.find(mode), std::string::npos) << testing::PrintToString(reset) << " lacks " << mode + 1;
    }
}

TEST_F(RunTest, TwoAgentsMessageEachOther) {
    // Alice has to be ready before bob starts, because bob's command sends to her right away and a
    // message to an agent that is not there would not go over TCP.
    auto alice = start({"alice", "--", "sleep", "60"});
    ASSERT_TRUE(wait_ready("alice"));
    // Bob's command sends from inside the agent, so MIRL signs it.
    auto bob = start({"bob", "--", "/bin/sh", "-c", "\"$MIRL_BIN\" send alice 'hello alice' && exec sleep 60"},
                     {"MIRL_BIN=" + kMirl});
    ASSERT_TRUE(wait_ready("bob"));
    // No wrapper is around this send; MIRL in its environment is enough to sign it as alice.
    ASSERT_EQ(SpawnedProcess({kMirl, "send", "bob", "hello bob"}, {"MIRL=alice"}).wait_exit(), 0);

    // Each agent reads its inbox as its own command would: MIRL names the perch.
    const auto read_inbox = [&](const std::string& id) {
        const fs::path out = scratch("inbox-" + id + ".out");
        EXPECT_EQ(SpawnedProcess({kMirl, "inbox", "--json", "--wait", "10"}, {"MIRL=" + id}, out).wait_exit(), 0);
        return read_file(out);
    };
    // Three number fields mark a message that came over TCP; one drained from the spool has
    // `-spool-` in its name. So this also shows that neither message took the way through the
    // queue.
    const std::regex file_name(R"("file":"\d{20}-\d{10}-\d{10}\.msg"\}\n$)");
    const std::string to_alice = read_inbox("alice");
    EXPECT_TRUE(to_alice.starts_with(R"({"from":"bob","text":"hello alice",)")) << to_alice;
    EXPECT_TRUE(std::regex_search(to_alice, file_name)) << to_alice;
    const std::string to_bob = read_inbox("bob");
    EXPECT_TRUE(to_bob.starts_with(R"({"from":"alice","text":"hello bob",)")) << to_bob;
    EXPECT_TRUE(std::regex_search(to_bob, file_name)) << to_bob;
    // The command removes what it has printed, so a second read would not show the same message
    // again.
    EXPECT_TRUE(inbox("alice").empty() && inbox("bob").empty()) << "reading acknowledges";
}

}  // namespace
