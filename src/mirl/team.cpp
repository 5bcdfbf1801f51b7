/*
 * Builds tmux and git command lines from the agents of a team file and judges each run by its exit
 * status, so tmux itself holds the list of windows. Starting goes in two stages: first a window is
 * opened for each chosen agent that is not online, then one polling loop watches them all until
 * each is ready, has ended or runs out of time. Stopping goes through stop_result before a window
 * is closed, and a worktree is looked at only after that. What happens to one agent is kept in its
 * row, while a request that cannot be met as a whole returns an error.
 */
#include "mirl/team.hpp"

// tmux is driven through its command line alone, one short run each, with targets written
// "=SESSION:=WINDOW" so that a name is matched exactly, never as a prefix or a pattern. The
// windows stay when their agent ends (remain-on-exit), so that a failure can be shown with its
// last lines; down closes them.

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/mirlery.hpp"
#include "mirl/send.hpp"
#include "mirl/stop.hpp"
#include "platform/program.hpp"

namespace mirl {

namespace fs = std::filesystem;

namespace {

// Pause between looks, both while agents become ready and while a stopped one ends.
constexpr auto kPoll = std::chrono::milliseconds(100);
// How long a stopped agent's wrapper gets to end before its window is closed on it.
constexpr auto kStopWait = std::chrono::seconds(8);

// Session "crew" and window "alice" give "=crew:=alice".
std::string target(const std::string& session, std::string_view window) {
    return "=" + session + ":=" + std::string(window);
}

// A server this starts keeps the environment it was started with for every window: an agent
// that adds a helper must not hand it its own identity.
platform::Result<platform::ProgramEnd> tmux(std::vector<std::string> args) {
    // Callers pass only the subcommand and its arguments; the program name is put in front here.
    args.insert(args.begin(), "tmux");
    return platform::run_program({.argv = std::move(args), .unset_env = {"MIRL", "LIVE"}});
}

// What a failed run of a program said, in one line.
std::string said(const platform::Result<platform::ProgramEnd>& end) {
    // A program that could not be run has only the platform's error text. One that ran is quoted
    // from its error output, else from its standard output, and one that printed nothing still
    // yields something to show, such as "exit status 1".
    if (!end) return end.error().text;
    std::string text = end->err.empty() ? end->out : end->err;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text.empty() ? "exit status " + std::to_string(end->status) : text;
}

// Both must hold: the program could be run at all, and it ended with status 0.
bool succeeded(const platform::Result<platform::ProgramEnd>& end) { return end && end->status == 0; }

// Decides in open_window whether a window joins the session or creates it.
bool session_exists(const std::string& session) {
    return succeeded(tmux({"has-session", "-t", "=" + session}));
}

// The window's pane has ended (its agent is gone) or the window is not there.
bool pane_dead(const std::string& session, const std::string& id) {
    // A failed query counts as dead, so a window that was closed by hand ends the waiting in
    // team_up and team_down instead of holding it until the deadline.
    const auto end = tmux({"display-message", "-p", "-t", target(session, id), "#{pane_dead}"});
    return !succeeded(end) || end->out.starts_with("1");
}

// The window's last lines that hold something (a dead pane is mostly blank), tmux's own
// "Pane is dead" line included.
std::string last_lines(const std::string& session, const std::string& id) {
    // -J joins wrapped lines but also keeps trailing spaces, which is why they are trimmed below;
    // -S -200 reaches back 200 lines into the scrollback.
    const auto end = tmux({"capture-pane", "-p", "-J", "-t", target(session, id), "-S", "-200"});
    if (!succeeded(end)) return "";
    std::vector<std::string_view> lines;
    // The views in `lines` point into end->out, so `end` has to live until the text is copied into
    // `shown`.
    std::string_view text = end->out;
    while (!text.empty()) {
        // Without a further line feed find gives npos, and min turns that into the rest of the
        // text; the same clamp below keeps remove_prefix within bounds.
        const std::size_t line_end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, line_end);
        text.remove_prefix(std::min(line_end + 1, text.size()));
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
    }
    constexpr std::size_t kShown = 10;
    std::string shown;
    // With 14 lines kept the loop starts at index 4 and shows 4 to 13; with 10 or fewer it starts
    // at 0. The last line gets no line feed.
    for (std::size_t i = lines.size() > kShown ? lines.size() - kShown : 0; i < lines.size(); ++i)
        shown += std::string(lines[i]) + (i + 1 < lines.size() ? "\n" : "");
    return shown;
}

// A lookup that fails counts as not online.
bool online(const std::string& id) {
    const auto is = common::perch_online(id);
    return is && *is;
}

// Makes a missing worktree on its branch (made from HEAD when it does not exist yet); an
// existing one is used as it is.
std::expected<void, std::string> make_worktree(const Team& team, const TeamAgent& agent) {
    std::error_code ec;
    // Only the path's existence is checked, not which branch is checked out there.
    if (fs::exists(*agent.worktree, ec)) return {};
    std::vector<std::string> args{"git", "-C", team.dir.string(), "worktree", "add"};
    if (agent.branch.empty()) {
        // Without a branch name the worktree gets a detached HEAD, so no branch is created for it.
        args.push_back("--detach");
        args.push_back(agent.worktree->string());
    } else {
        // The full refs/heads/ name matches a local branch only; a tag of the same name must not
        // be taken for one.
        const auto has_branch = platform::run_program(
            {.argv = {"git", "-C", team.dir.string(), "rev-parse", "--verify", "--quiet", "refs/heads/" + agent.branch}});
        if (succeeded(has_branch)) {
            args.push_back(agent.worktree->string());
            args.push_back(agent.branch);
        } else {
            // -b creates the branch, and git starts it from the HEAD of the repository at team.dir
            // because no start point is given.
            args.insert(args.end(), {"-b", agent.branch, agent.worktree->string()});
        }
    }
    const auto end = platform::run_program({.argv = args, .timeout = std::chrono::seconds(60)});
    if (!succeeded(end)) return std::unexpected("cannot make its worktree: " + said(end));
    return {};
}

// Opens the agent's window running `mirl run ID -- RUN`, in a new session when there is none.
std::expected<void, std::string> open_window(const std::string& session, const TeamAgent& agent,
                                             const std::string& mirl_path) {
    std::vector<std::string> args;
    if (session_exists(session)) {
        // The colon after the session name leaves the window index open, so tmux takes a free one;
        // -d keeps the window now shown in front.
        args = {"new-window", "-d", "-t", "=" + session + ":", "-n", agent.id};
    } else {
        // A detached session has no terminal to take its size from, so one is given; it also sets
        // how wide the captured last lines can be.
        args = {"new-session", "-d", "-s", session, "-n", agent.id, "-x", "200", "-y", "50"};
    }
    // The window opens on a placeholder that waits: the agent's command is started in it only
    // once the window is kept after its end, else one that fails at once would take its window,
    // and its last lines, with it before they could be read.
    args.insert(args.end(), {"-c", agent.cwd.string(), "-P", "-F", "#{window_id}", "--", "sleep", "86400"});
    // -P with this format prints the new window's id, such as "@3". The steps below address the
    // window by it, so they hit this one whatever other windows are called.
    const auto opened = tmux(args);
    if (!succeeded(opened)) return std::unexpected("cannot open its window: " + said(opened));
    std::string window = opened->out;
    while (!window.empty() && window.back() == '\n') window.pop_back();
    if (const auto kept = tmux({"set-option", "-w", "-t", window, "remain-on-exit", "on"}); !succeeded(kept)) {
        (void)tmux({"kill-window", "-t", window});  // the placeholder goes with it
        return std::unexpected("cannot keep its window: " + said(kept));
    }

    // -k ends the placeholder that still runs in the pane; without it tmux refuses to respawn a
    // live pane.
    std::vector<std::string> respawn = {"respawn-pane", "-k", "-t", window, "-c", agent.cwd.string()};
    // The windows' agents use the home this mirl uses, whatever the server was started with.
    if (const char* home = std::getenv("VESK_HOME"); home != nullptr && *home != '\0')
        respawn.insert(respawn.end(), {"-e", std::string("VESK_HOME=") + home});
    for (const auto& [name, value] : agent.env) respawn.insert(respawn.end(), {"-e", name + "=" + value});
    // Each word is its own argument, so tmux runs the command directly and not through a shell: a
    // word with spaces stays one word.
    respawn.insert(respawn.end(), {"--", mirl_path, "run"});
    if (!agent.restart.empty()) respawn.insert(respawn.end(), {"--restart", agent.restart});
    // The second "--" ends the options of `mirl run`, so that options in the agent's own command
    // are not read as mirl's.
    respawn.insert(respawn.end(), {agent.id, "--"});
    respawn.insert(respawn.end(), agent.run.begin(), agent.run.end());
    // On failure the window has to be closed here, or it would stay under the agent's name with
    // nothing of the agent in it.
    if (const auto started = tmux(respawn); !succeeded(started)) {
        (void)tmux({"kill-window", "-t", window});
        return std::unexpected("cannot start its command: " + said(started));
    }
    return {};
}

// Calling an empty std::function throws, so an absent listener is checked for here, once for all
// callers.
void tell(const std::function<void(std::string_view)>& progress, const std::string& line) {
    if (progress) progress(line);
}

// Cut off, not rounded: 1290 ms are 12 tenths and give "1.2s".
std::string seconds_since(std::chrono::steady_clock::time_point start) {
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "s";
}

}  // namespace

// Only describes the agent: the team file is not read and nothing is created. The file's path
// serves to find the team's directory, and team_up later checks the id against the team and makes
// the worktree.
std::expected<TeamAgent, std::string> extra_agent(const fs::path& file, const std::string& id, const std::string& run,
                                                  const std::string& task, bool worktree) {
    if (!is_team_agent_id(id))
        return std::unexpected("bad agent id \"" + id + "\": use 1 to 64 letters, digits, '-' and '_', starting with a letter or digit");
    auto words = split_command(run);
    if (!words) return std::unexpected("--run: " + words.error());
    std::error_code ec;
    // Made absolute first, since a bare file name has an empty parent path; the normal form then
    // drops "." and ".." parts by text alone.
    const fs::path dir = fs::absolute(file, ec).parent_path().lexically_normal();
    TeamAgent agent{.id = id, .run = std::move(*words), .cwd = dir, .task = task};
    agent.client = client_of_command(agent.run);
    if (worktree) {
        // For id "helper" this gives the directory .mirl-worktrees/helper beside the team file and
        // the branch mirl/helper.
        agent.worktree = dir / ".mirl-worktrees" / id;
        agent.branch = "mirl/" + id;
        agent.cwd = *agent.worktree;
    }
    return agent;
}

std::vector<std::string> team_windows(const std::string& session) {
    const auto end = tmux({"list-windows", "-t", "=" + session, "-F", "#{window_name}"});
    std::vector<std::string> names;
    if (!succeeded(end)) return names;
    std::size_t from = 0;
    while (from < end->out.size()) {
        const std::size_t line = end->out.find('\n', from);
        // A last line without a line feed runs to the end of the text; `from` then lands past the
        // end and the loop stops. Empty lines add no name.
        const std::size_t to = line == std::string::npos ? end->out.size() : line;
        if (to > from) names.push_back(end->out.substr(from, to - from));
        from = to + 1;
    }
    return names;
}

// All checks that can refuse the whole call come before the first window is touched; from the
// start loop on, failures go into rows and all_ok instead.
std::expected<TeamOutcome, std::string> team_up(const UpOptions& options) {
    auto team = read_team(options.file);
    if (!team) return std::unexpected(team.error());
    std::vector<TeamAgent> chosen;
    // An extra agent takes precedence: options.ids is not looked at when one is given.
    if (options.extra) {
        if (std::ranges::any_of(team->agents, [&](const TeamAgent& a) { return a.id == options.extra->id; }))
            return std::unexpected("the team file has an agent " + options.extra->id + " already");
        chosen.push_back(*options.extra);
    } else if (options.ids.empty()) {
        chosen = team->agents;
    } else {
        for (const std::string& id : options.ids) {
            const auto found = std::ranges::find(team->agents, id, &TeamAgent::id);
            if (found == team->agents.end()) return std::unexpected("the team has no agent " + id);
            chosen.push_back(*found);
        }
    }
    if (!platform::program_on_path("tmux"))
        return std::unexpected("tmux is not installed: mirl up runs each agent in a tmux window (apt install tmux)");
    if (options.missing_hooks) {
        std::string missing;
        for (const TeamAgent& agent : chosen) {
            // An agent of no known client has no hooks to ask for.
            if (agent.client.empty()) continue;
            // Agents that share a client yield the same line, and the search in the text gathered
            // so far lists it only once.
            if (const auto line = options.missing_hooks(agent.client); line && missing.find(*line) == std::string::npos)
                missing += "\n  " + *line;
        }
        if (!missing.empty())
            return std::unexpected("the hooks that bring messages to the model are not installed; run:" + missing +
                                   "\nor mirl up --install-hooks");
    }

    const std::string session = team->name;
    if (options.extra) {
        const std::vector<std::string> windows = team_windows(session);
        // Counts the open windows plus the file's agents that have none, so places of agents not
        // yet started stay reserved. With windows a and x, and a and b in the file, the count is
        // 3: a new agent fits when max_agents is 4 but not when it is 3. An extra agent that
        // already has a window takes no new place.
        std::size_t count = windows.size();
        for (const TeamAgent& agent : team->agents)
            if (std::ranges::find(windows, agent.id) == windows.end()) ++count;
        if (std::ranges::find(windows, options.extra->id) == windows.end() && count + 1 > team->max_agents)
            return std::unexpected("the team holds at most " + std::to_string(team->max_agents) +
                                   " agents (max_agents in its file)");
    }

    TeamOutcome outcome{.session = session};
    // `row` is an index because outcome.rows still grows while agents are started, which can move
    // its elements. `agent` may be a pointer because `chosen` no longer changes.
    struct Starting {
        std::size_t row;
        const TeamAgent* agent;
        bool seen_dead = false;
    };
    std::vector<Starting> starting;
    for (const TeamAgent& agent : chosen) {
        TeamRow row{.id = agent.id, .client = agent.client.empty() ? "-" : agent.client, .window = session + ":" + agent.id};
        // Writes to `row` through a reference, so it must be called before the row is moved into
        // the outcome.
        const auto fail = [&](std::string why) {
            row.state = "failed";
            row.detail = std::move(why);
            outcome.all_ok = false;
            tell(options.progress, agent.id + ": failed: " + row.detail);
        };
        // Asked again for each agent, because this loop itself opens and closes windows.
        const std::vector<std::string> windows = team_windows(session);
        const bool has_window = std::ranges::find(windows, agent.id) != windows.end();
        // An agent already online is left alone: it does not get its task again, and its row does
        // not count as a failure.
        if (online(agent.id)) {
            row.state = has_window ? "running" : "running elsewhere";
            tell(options.progress, agent.id + ": " + row.state);
            outcome.rows.push_back(std::move(row));
            continue;
        }
        // A window whose agent is gone is opened anew.
        if (has_window) (void)tmux({"kill-window", "-t", target(session, agent.id)});
        if (agent.worktree) {
            if (auto made = make_worktree(*team, agent); !made) {
                fail(made.error());
                outcome.rows.push_back(std::move(row));
                continue;
            }
        }
        std::error_code ec;
        // Checked only after the worktree step, since the agent's directory may be the worktree
        // just made.
        if (!fs::is_directory(agent.cwd, ec)) {
            fail("no directory " + agent.cwd.string());
        } else if (auto opened = open_window(session, agent, options.mirl_path); !opened) {
            fail(opened.error());
        } else {
            row.state = "starting";
            tell(options.progress, agent.id + ": starting in " + row.window);
            // The row is pushed just below, so the present size is the index it will get.
            starting.push_back({outcome.rows.size(), &agent});
        }
        outcome.rows.push_back(std::move(row));
    }

    // The clock starts once all windows are open: the agents share one deadline, and the reported
    // times count from here, not from each window's opening.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + options.ready_timeout;
    // `waiting` equals the number of rows still in state "starting"; each change away from that
    // state inside the loop must lower it once.
    for (std::size_t waiting = starting.size(); waiting > 0;) {
        for (Starting& s : starting) {
            TeamRow& row = outcome.rows[s.row];
            if (row.state != "starting") continue;
            if (online(s.agent->id)) {
                row.state = "ready";
                --waiting;
                tell(options.progress, s.agent->id + ": ready after " + seconds_since(start));
                // The task waits for readiness. If sending fails the agent keeps running and is no
                // longer waited for, but the whole outcome is not ok.
                if (!s.agent->task.empty()) {
                    const auto sent = send_result(s.agent->id, session, s.agent->task);
                    if (!sent || sent->status != common::SendStatus::Sent) {
                        row.state = "ready, task not sent";
                        row.detail = sent ? std::string(common::to_string(sent->status)) : sent.error();
                        outcome.all_ok = false;
                    } else {
                        tell(options.progress, s.agent->id + ": task sent");
                    }
                }
            } else if (pane_dead(session, s.agent->id)) {
                // tmux may mark a pane dead before it has read the last of its output: its
                // lines are taken one look later.
                if (!s.seen_dead) {
                    // The next look, a poll later, asks online() first again, so only an agent
                    // that is still not online and still dead is reported as failed.
                    s.seen_dead = true;
                    continue;
                }
                row.state = "failed";
                row.detail = "it ended before it was ready:\n" + last_lines(session, s.agent->id);
                outcome.all_ok = false;
                --waiting;
                tell(options.progress, s.agent->id + ": failed");
            }
        }
        if (waiting == 0) break;
        // Tested after a full look at the agents, so even a timeout of zero gives each one look.
        if (std::chrono::steady_clock::now() >= deadline) {
            for (const Starting& s : starting) {
                TeamRow& row = outcome.rows[s.row];
                if (row.state != "starting") continue;
                // Only the report ends here: the window and whatever runs in it are left as they
                // are.
                row.state = "timed out";
                row.detail = "not ready after " + seconds_since(start) + ":\n" + last_lines(session, s.agent->id);
                outcome.all_ok = false;
            }
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return outcome;
}

std::expected<TeamOutcome, std::string> team_down(const DownOptions& options) {
    auto team = read_team(options.file);
    if (!team) return std::unexpected(team.error());
    const std::string session = team->name;
    // Taken once before the loop; each id is handled against this list.
    const std::vector<std::string> windows = team_windows(session);
    std::vector<std::string> ids = options.ids;
    // Without ids the file's agents come first, in file order, then windows that the file does not
    // name, such as those of agents added later.
    if (ids.empty()) {
        for (const TeamAgent& agent : team->agents) ids.push_back(agent.id);
        for (const std::string& window : windows)
            if (std::ranges::find(ids, window) == ids.end()) ids.push_back(window);
    } else {
        // All ids are checked before the first agent is stopped, so a mistyped one changes
        // nothing.
        for (const std::string& id : ids)
            if (std::ranges::find(team->agents, id, &TeamAgent::id) == team->agents.end() &&
                std::ranges::find(windows, id) == windows.end())
                return std::unexpected("the team has no agent " + id);
    }
    TeamOutcome outcome{.session = session};
    for (const std::string& id : ids) {
        const bool has_window = std::ranges::find(windows, id) != windows.end();
        const auto agent = std::ranges::find(team->agents, id, &TeamAgent::id);
        TeamRow row{.id = id,
                    .client = agent != team->agents.end() && !agent->client.empty() ? agent->client : "-",
                    .window = has_window ? session + ":" + id : "-"};
        // Remembered before the stop, because afterwards the agent may be offline and "stopped"
        // could not be told from "not running".
        const bool was_online = online(id);
        if (was_online) {
            // A failed stop is noted in the row, yet the window is still closed below.
            const auto stopped = stop_result(id, false);
            if (!stopped) {
                row.state = "failed";
                row.detail = stopped.error();
                outcome.all_ok = false;
            }
        }
        if (has_window) {
            // The wrapper ends its agent with a grace time; the window goes once it has.
            const auto deadline = std::chrono::steady_clock::now() + kStopWait;
            while (!pane_dead(session, id) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(kPoll);
            (void)tmux({"kill-window", "-t", target(session, id)});
        }
        // A state already set here is "failed" and must not be overwritten.
        if (row.state.empty()) row.state = was_online ? "stopped" : "not running";
        tell(options.progress, id + ": " + row.state);
        // Comes after the window is closed, so the agent's pane no longer works in the directory.
        // An agent known only by its window has no entry in the file, so its worktree stays.
        if (options.prune_worktrees && agent != team->agents.end() && agent->worktree) {
            const auto status = platform::run_program({.argv = {"git", "-C", agent->worktree->string(), "status", "--porcelain"}});
            // Porcelain status prints nothing for a tree without changes, and untracked files
            // count as changes. A status that fails also keeps the worktree.
            if (succeeded(status) && status->out.empty()) {
                // Run without --force, so git can still refuse; its reason is then reported, and
                // neither the row nor all_ok changes. The branch is not deleted.
                const auto removed = platform::run_program(
                    {.argv = {"git", "-C", team->dir.string(), "worktree", "remove", agent->worktree->string()}});
                tell(options.progress, id + ": " + (succeeded(removed) ? "worktree removed" : "worktree kept: " + said(removed)));
            } else {
                tell(options.progress, id + ": worktree kept: it holds changes");
            }
        }
        outcome.rows.push_back(std::move(row));
    }
    return outcome;
}

// Selects the window itself but only returns the command that shows it, for the caller to run.
std::expected<std::vector<std::string>, std::string> team_attach(const fs::path& file, std::string_view id,
                                                                 bool inside_tmux) {
    auto team = read_team(file);
    if (!team) return std::unexpected(team.error());
    const std::string session = team->name;
    const std::vector<std::string> windows = team_windows(session);
    if (std::ranges::find(windows, id) == windows.end())
        return std::unexpected("no window for " + std::string(id) + " in the team's session " + session + " (mirl up?)");
    const std::string where = target(session, id);
    const auto selected = tmux({"select-window", "-t", where});
    if (!succeeded(selected)) return std::unexpected("cannot select its window: " + said(selected));
    // switch-client is given the window too; attach-session needs only the session, whose current
    // window was set by the selection above.
    if (inside_tmux) return std::vector<std::string>{"tmux", "switch-client", "-t", where};
    return std::vector<std::string>{"tmux", "attach-session", "-t", "=" + session};
}

}  // namespace mirl
