// Which agent a Codex hook or tool call acts for, and which commands the wrapper wakes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "integrations/codex_session.hpp"
#include "integrations/codex_waker.hpp"
#include "support/temp_home.hpp"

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

}  // namespace
