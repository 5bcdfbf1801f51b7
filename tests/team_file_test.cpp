/*
 * Feeds team files as text to mirl::parse_team, and command lines to mirl::split_command, and
 * compares what comes back with literal results. Refused texts must give one exact message, with
 * the line to look at where a single line is to blame. Accepted texts are checked field by field,
 * above all the values worked out from the file's path and the agent's id. The tests share only
 * that path; the text is handed over as a string, so nothing has to exist on disk.
 */
#include "mirl/team_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Messages show only its last part, while its directory gives the default team name, `proj`, and
// the base for relative paths.
const std::filesystem::path kFile = "/work/proj/mirl-team.toml";

struct Refusal {
    // Shown when a case fails; the parser does not get it.
    const char* name;
    const char* text;
    const char* error;
};

TEST(TeamFile, RefusesWithTheLine) {
    const Refusal cases[] = {
        {"unknown top key", "colour = 1\n[agent.a]\nrun = \"sh\"\n", "mirl-team.toml:1: unknown key colour"},
        {"unknown agent key", "[agent.a]\nrun = \"sh\"\nwindow = 2\n", "mirl-team.toml:3: unknown key agent.a.window"},
        {"missing run", "[agent.a]\ntask = \"x\"\n", "mirl-team.toml:1: agent.a has no run"},
        {"bad id", "[agent.\"a.b\"]\nrun = \"sh\"\n",
         "mirl-team.toml:1: bad agent id \"a.b\": use 1 to 64 letters, digits, '-' and '_', starting with a letter or digit"},
        {"id starting with a dash", "[agent.-a]\nrun = \"sh\"\n",
         "mirl-team.toml:1: bad agent id \"-a\": use 1 to 64 letters, digits, '-' and '_', starting with a letter or digit"},
        {"repeated id", "[agent.a]\nrun = \"sh\"\n[agent.a]\nrun = \"sh\"\n",
         "mirl-team.toml:3: Error while parsing table header: cannot redefine existing table 'agent.a'"},
        {"run of a number", "[agent.a]\nrun = 3\n", "mirl-team.toml:2: agent.a.run must be a string or a list of strings"},
        {"run list with a number", "[agent.a]\nrun = [\"sh\", 3]\n",
         "mirl-team.toml:2: agent.a.run must be a string or a list of strings"},
        {"empty run list", "[agent.a]\nrun = []\n",
         "mirl-team.toml:2: agent.a.run must be a string or a list of strings, not empty"},
        {"unclosed quote", "[agent.a]\nrun = \"sh -c 'x\"\n", "mirl-team.toml:2: agent.a.run: unclosed single quote"},
        {"blank run", "[agent.a]\nrun = \"  \"\n", "mirl-team.toml:2: agent.a.run: no command"},
        {"env not a table", "[agent.a]\nrun = \"sh\"\nenv = \"X=1\"\n", "mirl-team.toml:3: agent.a.env must be a table of strings"},
        {"env of a number", "[agent.a]\nrun = \"sh\"\nenv = { X = 1 }\n",
         "mirl-team.toml:3: agent.a.env must be a table of strings"},
        {"worktree of a number", "[agent.a]\nrun = \"sh\"\nworktree = 1\n",
         "mirl-team.toml:3: agent.a.worktree must be true, false or a path"},
        {"task of a list", "[agent.a]\nrun = \"sh\"\ntask = [\"x\"]\n", "mirl-team.toml:3: agent.a.task must be a string"},
        {"unknown restart", "[agent.a]\nrun = \"sh\"\nrestart = \"always\"\n",
         "mirl-team.toml:3: agent.a.restart must be \"on-failure\""},
        {"agent not a table", "agent = 3\n", "mirl-team.toml:1: agent must be a table of agents"},
        {"bad name", "name = \"a b\"\n[agent.a]\nrun = \"sh\"\n",
         "mirl-team.toml:1: name must be 1 to 64 letters, digits, '-' and '_'"},
        {"max_agents zero", "max_agents = 0\n[agent.a]\nrun = \"sh\"\n",
         "mirl-team.toml:1: max_agents must be a whole number from 1 to 1000"},
        {"more agents than allowed", "max_agents = 1\n[agent.a]\nrun = \"sh\"\n[agent.b]\nrun = \"sh\"\n",
         "mirl-team.toml: 2 agents, more than max_agents (1)"},
        {"no agents", "name = \"t\"\n", "mirl-team.toml: no [agent.ID] table"},
        {"not TOML", "[agent.a\nrun = \"sh\"\n", "mirl-team.toml:1: Error while parsing table header: expected ']', saw '\\n'"},
    };
    for (const Refusal& c : cases) {
        const auto team = mirl::parse_team(c.text, kFile);
        // Stops the test here, since the next check reads an error that only a refused text has.
        ASSERT_FALSE(team.has_value()) << c.name;
        EXPECT_EQ(team.error(), c.error) << c.name;
    }
}

TEST(TeamFile, ReadsAgentsInTheFileOrder) {
    const auto team = mirl::parse_team(R"(
[agent.lead]
run = "claude --model 'a b'"
task = "Split the bug."

[agent.coder]
run = "/usr/bin/codex"
worktree = true
cwd = "src"
env = { A = "1", B = "two" }
restart = "on-failure"

[agent.reviewer]
run = ["gemini", "--model", "gemini-2.5-pro"]
worktree = "../elsewhere"

[agent.helper]
run = "sh -c \"echo \\\"hi\\\" \\$HOME\""
cwd = "tools"
)",
                                       kFile);
    ASSERT_TRUE(team.has_value()) << team.error();
    // The text sets no name, so the last directory in kFile's path serves.
    EXPECT_EQ(team->name, "proj");
    EXPECT_EQ(team->max_agents, mirl::kDefaultMaxAgents);
    ASSERT_EQ(team->agents.size(), 4u);
    const auto& lead = team->agents[0];
    EXPECT_EQ(lead.id, "lead");
    // The string form of run is split into words as a shell would: the single quotes hold `a b`
    // together and are dropped.
    EXPECT_EQ(lead.run, (std::vector<std::string>{"claude", "--model", "a b"}));
    EXPECT_EQ(lead.client, "claude");
    EXPECT_EQ(lead.cwd, "/work/proj");
    EXPECT_EQ(lead.task, "Split the bug.");
    EXPECT_FALSE(lead.worktree);
    const auto& coder = team->agents[1];
    // The client is told from the program's last path part, so /usr/bin/codex counts as codex.
    EXPECT_EQ(coder.client, "codex");
    // `worktree = true` picks the place and the branch from the agent's id.
    EXPECT_EQ(coder.worktree, std::filesystem::path("/work/proj/.mirl-worktrees/coder"));
    EXPECT_EQ(coder.branch, "mirl/coder");
    // With a worktree, cwd counts from the worktree and not from the project: `src` becomes
    // .../coder/src.
    EXPECT_EQ(coder.cwd, "/work/proj/.mirl-worktrees/coder/src");
    EXPECT_EQ(coder.env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "two"}}));
    EXPECT_EQ(coder.restart, "on-failure");
    const auto& reviewer = team->agents[2];
    EXPECT_EQ(reviewer.client, "gemini");
    // A path given for the worktree counts from the file's directory and is normalized, as path
    // equality does not fold `..`: /work/proj plus ../elsewhere must read /work/elsewhere. No
    // branch is set then.
    EXPECT_EQ(reviewer.worktree, std::filesystem::path("/work/elsewhere"));
    EXPECT_EQ(reviewer.branch, "");
    const auto& helper = team->agents[3];
    // sh is not a known client, which leaves the field empty and is no error.
    EXPECT_EQ(helper.client, "");
    // Two layers of escapes come off: TOML turns the text into `sh -c "echo \"hi\" \$HOME"`, then
    // the split drops the outer quotes and the backslashes before `"` and `$`. HOME itself is not
    // expanded.
    EXPECT_EQ(helper.run, (std::vector<std::string>{"sh", "-c", "echo \"hi\" $HOME"}));
    EXPECT_EQ(helper.cwd, "/work/proj/tools");
}

TEST(TeamFile, NameAndBound) {
    const auto team = mirl::parse_team("name = \"crew\"\nmax_agents = 2\n[agent.a]\nrun = \"sh\"\n", kFile);
    ASSERT_TRUE(team.has_value()) << team.error();
    EXPECT_EQ(team->name, "crew");
    // The bound is a ceiling and not a count: one agent under a bound of 2 is accepted.
    EXPECT_EQ(team->max_agents, 2u);
}

TEST(TeamFile, SplitsAsAShell) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    // Quoted and bare pieces that touch form one word, and `""` is a word of its own, though
    // empty. Inside double quotes a backslash before an ordinary letter stays, so the last case
    // keeps backslash and n as two characters.
    const Case cases[] = {
        {"a  b\tc", {"a", "b", "c"}},
        {"a'b c'd", {"ab cd"}},
        {"\"\" x", {"", "x"}},
        {"a\\ b", {"a b"}},
        {"\"a\\nb\"", {"a\\nb"}},
    };
    for (const Case& c : cases) {
        const auto words = mirl::split_command(c.text);
        ASSERT_TRUE(words.has_value()) << c.text;
        EXPECT_EQ(*words, c.words) << c.text;
    }
}

}  // namespace
