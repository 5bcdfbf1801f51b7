// Which agent a Codex hook or tool call acts for, and which commands the wrapper wakes.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/handle.hpp"
#include "integrations/codex_session.hpp"
#include "integrations/codex_waker.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"
#include "support/wrapped_home.hpp"

namespace {

namespace fs = std::filesystem;

class CodexSessionTest : public testing_support::TempHome {
protected:
    void TearDown() override {
        ::unsetenv("MIRL");
        TempHome::TearDown();
    }
};

// The thread's record wins over MIRL (which in the shared daemon may be another session's);
// MIRL is taken, and recorded, only for a thread no perch records.
TEST_F(CodexSessionTest, TheThreadsRecordNamesTheAgentBeforeMirl) {
    const fs::path alice = make_perch("alice");
    const fs::path bob = make_perch("bob");
    ASSERT_TRUE(integrations::record_codex_thread(bob, "0000-b"));
    ::setenv("MIRL", "alice", 1);

    EXPECT_EQ(integrations::agent_of_codex_thread("0000-b"), "bob");
    auto agent = integrations::codex_agent("0000-b");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->first, "bob");

    agent = integrations::codex_agent("0000-a");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->first, "alice");
    EXPECT_EQ(integrations::recorded_codex_thread(alice), "0000-a");

    ::setenv("MIRL", "nobody", 1);
    EXPECT_FALSE(integrations::codex_agent("0000-c"));
    ::unsetenv("MIRL");
    EXPECT_FALSE(integrations::codex_agent("0000-d"));
    EXPECT_FALSE(integrations::agent_of_codex_thread("../bob"));
}

TEST(CodexWaker, OnlyAnInteractiveCodexIsWoken) {
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"codex"}, true},
        {{"/opt/bin/codex", "--model", "o9"}, true},
        {{"codex", "fix the tests"}, true},
        {{"codex", "resume"}, true},
        {{"codex", "exec", "hello"}, false},
        {{"codex", "queue"}, false},
        {{"claude"}, false},
        {{"codex-other"}, false},
    };
    for (const auto& [command, interactive] : cases) {
        EXPECT_EQ(integrations::is_interactive_codex(command), interactive) << command.back();
    }
}

// A session that shows some messages while more arrive is not taken for one that shows none
// (which would stop its wakes with messages waiting).
TEST(CodexWaker, AWakeShowedNothingOnlyWhenAllItsMessagesStillWait) {
    using Names = std::set<std::string>;
    const std::tuple<Names, Names, bool> cases[] = {
        {{}, {"a.msg"}, false},                                  // no wake before
        {{"a.msg", "b.msg"}, {"a.msg", "b.msg"}, true},          // none shown
        {{"a.msg", "b.msg"}, {"a.msg", "b.msg", "c.msg"}, true}, // none shown, one more came
        {{"a.msg", "b.msg"}, {"b.msg", "c.msg", "d.msg"}, false},  // one shown, more came
        {{"a.msg"}, {}, false},
    };
    for (const auto& [at_wake, now, nothing] : cases)
        EXPECT_EQ(integrations::wake_showed_nothing(at_wake, now), nothing) << at_wake.size() << " " << now.size();
}

// The waker with a stand-in `codex` that runs its own session (so it writes its thread itself)
// and whose `queue` hangs with a child of its own.
class CodexWakerTest : public testing_support::WrappedHome {};

bool gone(const std::string& pid_text) {
    if (pid_text.empty()) return false;
    const std::string stat = testing_support::read_file("/proc/" + pid_text.substr(0, pid_text.find('\n')) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;  // reaped, or ended unreaped
}

// The thread taken is the one this wrapper's Codex writes, not one that another process
// started meanwhile; the wake's prompt names how many and from whom; a queue that hangs is
// killed with what it started.
TEST_F(CodexWakerTest, TakesItsOwnThreadAndEndsAHangingQueueWithItsChildren) {
    const fs::path bin = home().parent_path() / "bin";
    const fs::path codex_home = home().parent_path() / "codex-home";
    fs::create_directories(bin);
    fs::create_directories(codex_home / "thread-writer-locks");
    testing_support::write_file(bin / "codex",
        "#!/bin/bash\n"
        "if [ \"$1\" = queue ]; then\n"
        "  printf '%s\\n' \"$@\" > \"$CODEX_HOME/queue.args\"\n"
        "  sleep 1000 & echo $! > \"$CODEX_HOME/queue-child.pid\"\n"
        "  echo $$ > \"$CODEX_HOME/queue.pid\"\n"
        "  while :; do sleep 1; done\n"
        "fi\n"
        "while [ ! -e \"$CODEX_HOME/go\" ]; do sleep 0.05; done\n"
        // The session holds its thread's lock itself, as Codex's writer does.
        "exec perl -e 'use Fcntl qw(:flock); open(my $f, \">\", shift) or die; flock($f, LOCK_EX) or die; sleep 600' "
        "\"$CODEX_HOME/thread-writer-locks/0000-own.lock\"\n");
    fs::permissions(bin / "codex", fs::perms::owner_all);
    auto wrapper = start_run({"alice", "--", (bin / "codex").string()}, {"CODEX_HOME=" + codex_home.string()},
                             home().parent_path() / "wrapper.log");
    ASSERT_TRUE(wait_ready("alice"));

    // Another process's thread appears first.
    platform::Handle foreign{::open((codex_home / "thread-writer-locks" / "0000-foreign.lock").c_str(),
                              O_CREAT | O_WRONLY | O_CLOEXEC, 0600)};
    ASSERT_TRUE(foreign.valid());
    ASSERT_EQ(::flock(foreign.get(), LOCK_EX), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    testing_support::write_file(codex_home / "go", "");
    ASSERT_TRUE(testing_support::eventually([&] {
        return testing_support::read_file(perch("alice") / "codex-thread") == "0000-own\n";
    })) << testing_support::read_file(perch("alice") / "codex-thread");

    testing_support::SpawnedProcess sender({MIRL_CLI_PATH, "send", "--from", "bob", "alice", "wake"});
    ASSERT_EQ(sender.wait_exit(), 0);
    ASSERT_TRUE(testing_support::eventually([&] { return !testing_support::read_file(codex_home / "queue.pid").empty(); }));
    const std::string args = testing_support::read_file(codex_home / "queue.args");
    EXPECT_NE(args.find("--thread\n0000-own\n--message\nmirl: 1 message for alice, from bob\n"), std::string::npos) << args;
    const std::string queue = testing_support::read_file(codex_home / "queue.pid");
    const std::string child = testing_support::read_file(codex_home / "queue-child.pid");
    EXPECT_TRUE(testing_support::eventually([&] { return gone(queue) && gone(child); }, std::chrono::seconds(40)))
        << queue << " " << child;
}

}  // namespace
