// A team of shell agents in a tmux server of the test's own (TMUX_TMPDIR in the test's
// directory, TMUX unset), driven through the mirl command line as a person would.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/mirlery.hpp"
#include "inbox/turn_mark.hpp"
#include "support/claude_session.hpp"
#include "support/client_session.hpp"
#include "support/command_run.hpp"
#include "support/occurrences.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::CommandResult;
using testing_support::occurrences;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::write_file;

// A shell agent: everything that reaches its inbox is appended to got.txt in its directory.
std::string shell_agent(const std::string& id, const std::string& extra) {
    // The quotes pass three readers: C++ leaves `\"` in the TOML text, TOML leaves `"` in the
    // script, and the agent's shell then expands $MIRL itself. The `|| sleep 1` keeps the loop
    // from spinning while the inbox command fails. `extra` lands inside this agent's table, so it
    // may hold only keys of that agent. The text is four lines long when `extra` is empty or a
    // single line, the last one blank if it is empty, which matters where a test expects a line
    // number.
    return "[agent." + id + "]\nrun = [\"/bin/sh\", \"-c\", \"while :; do '" MIRL_CLI_PATH
           "' inbox --json --wait 5 \\\"$MIRL\\\" >> got.txt || sleep 1; done\"]\n" + extra + "\n";
}

// Gives each test a project directory that is a git repository, and a tmux server of its own. The
// helpers run mirl, git and tmux as child processes, which find that server through the
// environment SetUp has changed, so commands must run between SetUp and TearDown.
class Team : public testing_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        make_user_home("user");
        dir_ = home() / "proj";
        fs::create_directories(dir_);
        tmux_dir_ = home() / "tmux";
        fs::create_directories(tmux_dir_);
        // A set TMUX would send tmux commands to the server the tests themselves run in, whatever
        // TMUX_TMPDIR says. It is kept here and put back in TearDown.
        if (const char* tmux = std::getenv("TMUX")) saved_tmux_ = tmux;
        ::unsetenv("TMUX");
        ::setenv("TMUX_TMPDIR", tmux_dir_.c_str(), 1);
        git({"init", "-q", "-b", "main"});
        // The branch of an agent's worktree needs a commit to start from, and an empty one will
        // do. Name and address are given on the command line, as the machine may have no git
        // identity set.
        git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "start"});
    }
    // The server is killed while TMUX_TMPDIR still names the test's socket directory; with the
    // variable gone first, kill-server would go to the user's default server.
    void TearDown() override {
        (void)run_command({"tmux", "kill-server"});  // the test's own server, by its own socket
        ::unsetenv("TMUX_TMPDIR");
        if (!saved_tmux_.empty()) ::setenv("TMUX", saved_tmux_.c_str(), 1);
        TempHome::TearDown();
    }

    // Returns void because gtest's ASSERT macros need that.
    void git(std::vector<std::string> args) const {
        args.insert(args.begin(), {"/usr/bin/git", "-C", dir_.string()});
        const CommandResult done = run_command(args);
        ASSERT_EQ(done.status, 0) << done.err;
    }
    CommandResult mirl(std::vector<std::string> args) const {
        args.insert(args.begin(), MIRL_CLI_PATH);
        // Position 2 is just after the program and its subcommand: {"up", "--agent", "gamma"}
        // becomes `mirl up --file ... --agent gamma`. The caller must therefore pass at least the
        // subcommand, and pass it first.
        args.insert(args.begin() + 2, {"--file", (dir_ / "mirl-team.toml").string()});
        return run_command(args, {}, std::chrono::seconds(90));
    }
    CommandResult tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), "/usr/bin/tmux");
        return run_command(args);
    }
    std::vector<std::string> windows() const {
        // The `=` makes tmux match the session name exactly; without it a longer name that begins
        // with crew would match too.
        return testing_support::lines_of(tmux({"list-windows", "-t", "=crew", "-F", "#{window_name}"}).out);
    }
    // What reached the agent's inbox reader, once `text` is there `times` times or the wait
    // is over.
    std::string got(const fs::path& agent_dir, const std::string& text, std::size_t times = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string text_got;
        // The file is read again in the condition itself, so what is returned is the very text
        // that was counted last. The count may exceed `times`, so callers compare it exactly
        // afterwards to catch a task delivered twice. After 30 seconds the text comes back as it
        // is, and the caller's check fails with it.
        while (occurrences(text_got = read_file(agent_dir / "got.txt"), text) < times &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return text_got;
    }

    static bool screen_shows(const testing_support::Terminal& view, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The tests also search for escape sequences here, so `text` is matched against the
        // terminal's output with its control bytes, not against a plain picture of it.
        while (view.screen().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    fs::path dir_;
    fs::path tmux_dir_;
    // Empty when TMUX was not set, and then TearDown leaves it unset.
    std::string saved_tmux_;
};

TEST_F(Team, UpAttachTopDown) {
    // A bound of 3 leaves one place beside the two agents of the file, for the helper added later.
    // Alpha works in its worktree and beta in the project itself, so each has a got.txt of its
    // own.
    write_file(dir_ / "mirl-team.toml", "name = \"crew\"\nmax_agents = 3\n" +
                                            shell_agent("alpha", "worktree = true\ntask = \"first task for alpha\"") +
                                            shell_agent("beta", "task = \"beta's task\""));
    const CommandResult up = mirl({"up"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    EXPECT_EQ(up.out,
              "ID     CLIENT  WINDOW      STATE\n"
              "alpha  -       crew:alpha  ready\n"
              "beta   -       crew:beta   ready\n");
    EXPECT_NE(up.err.find("mirl: alpha: ready after "), std::string::npos) << up.err;
    EXPECT_NE(up.err.find("mirl: beta: task sent"), std::string::npos) << up.err;
    EXPECT_EQ(windows(), (std::vector<std::string>{"alpha", "beta"}));

    const fs::path worktree = dir_ / ".mirl-worktrees" / "alpha";
    // The wait ends at the first sight of the task; the exact count then tells whether it came
    // twice.
    EXPECT_EQ(occurrences(got(worktree, "first task for alpha"), "first task for alpha"), 1u);
    EXPECT_EQ(occurrences(got(dir_, "beta's task"), "beta's task"), 1u);
    // The task arrives as an ordinary message, with the team's name as its sender.
    EXPECT_NE(read_file(worktree / "got.txt").find("\"from\":\"crew\""), std::string::npos);
    EXPECT_EQ(run_command({"/usr/bin/git", "-C", worktree.string(), "branch", "--show-current"}).out, "mirl/alpha\n");

    // Up again: what runs is left alone, its task not sent again; a stopped agent starts anew.
    const CommandResult down_beta = mirl({"down", "beta"});
    ASSERT_EQ(down_beta.status, 0) << down_beta.err;
    EXPECT_EQ(down_beta.out, "ID    CLIENT  WINDOW     STATE\nbeta  -       crew:beta  stopped\n");
    // Alpha's window keeps the session alive while beta is down.
    EXPECT_EQ(windows(), (std::vector<std::string>{"alpha"}));
    const CommandResult again = mirl({"up"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.out,
              "ID     CLIENT  WINDOW      STATE\n"
              "alpha  -       crew:alpha  running\n"
              "beta   -       crew:beta   ready\n");
    // Beta's got.txt outlives the agent, since the loop appends to it: one task from the first
    // start and one from the second make 2.
    EXPECT_EQ(occurrences(got(dir_, "beta's task", 2), "beta's task"), 2u);  // the new beta's
    // Read only after beta's new task has come in, so a second copy for alpha, sent by the same
    // `up`, has had time to show.
    EXPECT_EQ(occurrences(read_file(worktree / "got.txt"), "first task for alpha"), 1u);

    // Two ids in turn, so at least one call has to change the current window and cannot pass by
    // chance.
    for (const std::string id : {"beta", "alpha"}) {
        (void)mirl({"attach", id});  // no terminal here: tmux cannot attach, the window is chosen
        // A target that ends in a colon means the session's current window.
        EXPECT_EQ(tmux({"display-message", "-p", "-t", "=crew:", "#{window_name}"}).out, id + "\n");
    }
    const CommandResult no_window = mirl({"attach", "gamma"});
    EXPECT_EQ(no_window.err, "mirl: no window for gamma in the team's session crew (mirl up?)\n");

    // A helper added to the running team, within the team's bound and then past it.
    const CommandResult added = mirl({"up", "--agent", "gamma", "--run", "/bin/sleep 600", "--task", "help"});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    // The table holds just the agent named on the command line. It counts as ready although sleep
    // never reads an inbox.
    EXPECT_EQ(added.out, "ID     CLIENT  WINDOW      STATE\ngamma  -       crew:gamma  ready\n");
    const CommandResult past = mirl({"up", "--agent", "delta", "--run", "/bin/sleep 600"});
    // The bound counts the agents that run, not those in the file: the file's two and delta would
    // make 3 and fit, but gamma, which the file does not name, already holds the third place.
    EXPECT_EQ(past.status, 1);
    EXPECT_EQ(past.err, "mirl: the team holds at most 3 agents (max_agents in its file)\n");

    const CommandResult top = mirl({"top", "--once"});
    ASSERT_EQ(top.status, 0) << top.err;
    const auto lines = testing_support::lines_of(top.out);
    // A heading and three agents, gamma among them though the file does not name it.
    ASSERT_EQ(lines.size(), 4u) << top.out;
    // Here the program's own name, sh, stands where the table of `up` shows only a dash.
    EXPECT_TRUE(lines[1].starts_with("alpha  sh      yes     ")) << top.out;
    EXPECT_NE(lines[1].find("from crew "), std::string::npos) << top.out;
    EXPECT_TRUE(lines[3].starts_with("gamma  sleep   yes     -     ")) << top.out;

    {
        // The live view: drawn at once, drawn again when a perch changes, and the terminal
        // given back on the way out.
        testing_support::Terminal view({MIRL_CLI_PATH, "top", "--file", (dir_ / "mirl-team.toml").string()});
        ASSERT_TRUE(view.started());
        EXPECT_TRUE(screen_shows(view, "mirl top: team crew")) << view.screen();
        EXPECT_TRUE(screen_shows(view, "gamma")) << view.screen();
        // The shell agent marks no turns, so the test sets beta's mark from its own process. The
        // view has to notice the change by itself, and soon, as it must still show an age of 0s.
        inbox::mark_turn("beta", true);
        EXPECT_TRUE(screen_shows(view, "busy 0s")) << view.screen();
        view.write("q");
        // These sequences show the cursor again and leave the alternate screen, which gives back
        // what the terminal held before.
        EXPECT_TRUE(screen_shows(view, "\x1b[?25h\x1b[?1049l")) << view.screen();
    }
    {
        // Enter hands the terminal to tmux, on the chosen agent's window.
        testing_support::Terminal view({MIRL_CLI_PATH, "top", "--file", (dir_ / "mirl-team.toml").string()});
        ASSERT_TRUE(screen_shows(view, "gamma")) << view.screen();
        // The down arrow moves the choice from alpha, the first row, to beta.
        view.write("\x1b[B");
        // Reverse video marks the chosen row. Waiting for it makes sure that Enter is pressed only
        // after the view has taken in the arrow.
        ASSERT_TRUE(screen_shows(view, "\x1b[7mbeta ")) << view.screen();
        // A carriage return is what the Enter key sends.
        view.write("\r");
        // One line of output means one attached client, and its window must be beta's. The attach
        // takes a moment, hence the polling.
        EXPECT_TRUE(testing_support::eventually(
            [&] { return tmux({"list-clients", "-t", "=crew", "-F", "#{window_name}"}).out == "beta\n"; },
            std::chrono::seconds(20)))
            << view.screen();
    }

    // Without an id, `down` stops the whole team, the helper gamma included.
    const CommandResult down = mirl({"down"});
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out,
              "ID     CLIENT  WINDOW      STATE\n"
              "alpha  -       crew:alpha  stopped\n"
              "beta   -       crew:beta   stopped\n"
              "gamma  -       crew:gamma  stopped\n");
    EXPECT_NE(tmux({"has-session", "-t", "=crew"}).status, 0) << "the session ends with its last window";
    for (const std::string id : {"alpha", "beta", "gamma"}) {
        // Neither online nor stale: an agent that is stopped must not leave a perch behind that
        // looks like a crashed one.
        EXPECT_FALSE(common::perch_path_online(mirlery() / id)) << id;
        EXPECT_FALSE(common::perch_path_stale(mirlery() / id)) << id;
    }
    EXPECT_TRUE(fs::is_directory(worktree)) << "worktrees stay";
}

TEST_F(Team, RefusedTeamStartsNothing) {
    write_file(dir_ / "mirl-team.toml", "name = \"crew\"\n" + shell_agent("alpha", "") + "[agent.beta]\ntask = \"x\"\n");
    const CommandResult up = mirl({"up"});
    EXPECT_EQ(up.status, 1);
    EXPECT_EQ(up.err, "mirl: mirl-team.toml:5: agent.beta has no run\n");
    EXPECT_NE(tmux({"has-session", "-t", "=crew"}).status, 0);
    // Neither a session nor a perch for the valid alpha may come of a refused file.
    EXPECT_FALSE(fs::exists(mirlery() / "alpha"));
}

TEST_F(Team, AFailingAgentIsShownAndTheOthersStart) {
    // The failing agent stands first, so alpha starts only if `up` goes on after a failure.
    write_file(dir_ / "mirl-team.toml",
               "name = \"crew\"\n[agent.broken]\nrun = \"/no/such/program\"\n" +
                   shell_agent("alpha", ""));
    const CommandResult up = mirl({"up"});
    // One failed agent is enough for a failing status, though alpha is ready.
    EXPECT_EQ(up.status, 1);
    // The columns fit the longest entry: with `broken` in the table, alpha is padded by three
    // spaces instead of two.
    EXPECT_NE(up.out.find("broken  -       crew:broken  failed\n"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("alpha   -       crew:alpha   ready\n"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("broken: it ended before it was ready:\n"), std::string::npos) << up.out;
    // The report must name the program, so that the reader sees why the agent ended.
    EXPECT_NE(up.out.find("/no/such/program"), std::string::npos) << up.out;
    (void)mirl({"down"});
}

// The real Claude Code CLI as the third agent, against the stand-in model: its task reaches
// the model once, through the hooks, and its turn marks show in the view.
TEST_F(Team, ThreeAgentsWithClaudeCode) {
    testing_support::ClaudeSession claude(home() / "claude", nlohmann::json::object());
    ASSERT_EQ(claude.failure(), "");
    const fs::path project = claude.project();
    // Both shell agents write a got.txt into their working directory; in a shared one their tasks
    // would mix.
    fs::create_directories(project / "a");
    fs::create_directories(project / "b");
    // The single quotes inside the run string keep the path of the CLI one word when the command
    // is split, even with a space in it.
    write_file(project / "mirl-team.toml",
               "name = \"crew\"\n[agent.lead]\nrun = \"'" + testing_support::claude_cli().string() +
                   "'\"\ntask = \"lead-task-4711\"\n" + shell_agent("alpha", "cwd = \"a\"\ntask = \"alpha-task\"") +
                   shell_agent("beta", "cwd = \"b\"\ntask = \"beta-task\""));
    // Runs `mirl up` through the Claude session's own command wrapper instead of the fixture's
    // mirl(). TMUX_TMPDIR is passed on explicitly, so that the windows open in the server that
    // tmux() asks about. No --file is given, so mirl has to find the team file itself.
    const auto team_up = [&](std::vector<std::string> options) {
        options.insert(options.begin(), {MIRL_CLI_PATH, "up"});
        return run_command(claude.command(options, {"TMUX_TMPDIR=" + tmux_dir_.string()}), {}, std::chrono::seconds(120));
    };
    // The hooks first: without them the task could not reach the model.
    const CommandResult refused = team_up({});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("\n  mirl hook install claude\n"), std::string::npos) << refused.err;
    // The missing hooks must be noticed before any window is opened, for the two shell agents as
    // well.
    EXPECT_NE(tmux({"has-session", "-t", "=crew"}).status, 0);
    const CommandResult up = team_up({"--install-hooks"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    EXPECT_TRUE(up.err.starts_with("mirl: installing the hooks of claude\n")) << up.err;
    EXPECT_EQ(up.out,
              "ID     CLIENT  WINDOW      STATE\n"
              "lead   claude  crew:lead   ready\n"
              "alpha  -       crew:alpha  ready\n"
              "beta   -       crew:beta   ready\n");
    EXPECT_TRUE(testing_support::eventually([&] { return claude.turn_requests_holding("lead-task-4711") > 0; },
                                            std::chrono::seconds(90)))
        << tmux({"capture-pane", "-p", "-t", "=crew:=lead"}).out;
    EXPECT_EQ(occurrences(got(project / "a", "alpha-task"), "alpha-task"), 1u);
    EXPECT_EQ(occurrences(got(project / "b", "beta-task"), "beta-task"), 1u);
    // The turn that showed the task has ended: the stop hook marked it idle.
    EXPECT_TRUE(testing_support::eventually(
        [&] {
            // There may be no mark yet, so a missing one counts as not finished and the polling
            // goes on.
            const auto mark = inbox::read_turn_mark(mirlery() / "lead");
            return mark && !mark->busy;
        },
        std::chrono::seconds(60)));
    // Counted only after the turn has ended: the first wait asked for at least one request, and by
    // now a second delivery would have reached the model.
    EXPECT_EQ(claude.turn_requests_holding("lead-task-4711"), 1);
    const CommandResult top = run_command({MIRL_CLI_PATH, "top", "--once", "--file", (project / "mirl-team.toml").string()});
    // The newline in front ties the match to the start of a row.
    EXPECT_NE(top.out.find("\nlead   claude  yes     idle "), std::string::npos) << top.out;

    const CommandResult down = run_command(claude.command({MIRL_CLI_PATH, "down"}, {"TMUX_TMPDIR=" + tmux_dir_.string()}));
    ASSERT_EQ(down.status, 0) << down.err;
    EXPECT_NE(tmux({"has-session", "-t", "=crew"}).status, 0);
    for (const std::string id : {"lead", "alpha", "beta"}) EXPECT_FALSE(common::perch_path_online(mirlery() / id)) << id;
}

// A model adds helpers to its team through the MCP server, up to the team's bound.
TEST_F(Team, SpawnThroughMcpWithinTheBound) {
    // With alpha running, a bound of 2 leaves room for one helper, so the second spawn must be
    // refused.
    write_file(dir_ / "mirl-team.toml", "name = \"crew\"\nmax_agents = 2\n" + shell_agent("alpha", ""));
    ASSERT_EQ(mirl({"up"}).status, 0);
    fs::create_directories(dir_ / "sub");  // the team file is found above the agent's directory
    // Builds one JSON-RPC request, ended by the newline that separates messages on standard input.
    // The agent's id is pasted in without escaping, so it must not hold quotes or backslashes.
    const auto call = [](int id, const std::string& agent) {
        return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
               ",\"method\":\"tools/call\",\"params\":{\"name\":\"spawn\",\"arguments\":{\"id\":\"" + agent +
               "\",\"run\":\"/bin/sleep 600\",\"task\":\"help alpha\"}}}\n";
    };
    // One call after the other: the second must see the first's window.
    for (const auto& [agent, answer] : std::vector<std::pair<std::string, std::string>>{
             {"helper", "\"structuredContent\":{\"id\":\"helper\",\"window\":\"crew:helper\",\"state\":\"ready\"},"
                        "\"isError\":false"},
             {"extra", "the team holds at most 2 agents (max_agents in its file)\"}],\"isError\":true"}}) {
        // Every call gets a server process of its own, so the bound has to be judged from the
        // running team and not from the server's memory. The word `sh` fills $0, which makes the
        // directory $1 and the program $2; exec then puts the server in the shell's place, with
        // the request on its standard input.
        const CommandResult served = run_command(
            {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" mcp --as alpha", "sh", (dir_ / "sub").string(), MIRL_CLI_PATH},
            {}, std::chrono::seconds(90), call(1, agent));
        // A refusal comes back as a tool result with isError set, which lets the model read the
        // reason.
        EXPECT_NE(served.out.find(answer), std::string::npos) << agent << ": " << served.out << served.err;
    }
    // The refused agent must not have left a window behind.
    EXPECT_EQ(windows(), (std::vector<std::string>{"alpha", "helper"}));
    (void)mirl({"down"});
}

}  // namespace
