#pragma once
// A team in tmux: `up` starts the agents of a team file under `mirl run`, one window each in
// one session named after the team, waits until each is ready and sends each its first task;
// `down` stops them and closes their windows; `attach` shows one agent's window.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirl/team_file.hpp"

namespace mirl {

// One agent's line in what up and down print.
struct TeamRow {
    std::string id{};
    std::string client{};  // "" for a program of no known client
    std::string window{};  // SESSION:ID
    std::string state{};   // up: ready, running, failed, timed out; down: stopped, not running
    std::string detail{};  // why it failed, with its window's last lines; "" otherwise
};

struct TeamOutcome {
    std::string session{};
    std::vector<TeamRow> rows{};
    bool all_ok = true;
};

struct UpOptions {
    std::filesystem::path file{};
    std::vector<std::string> ids{};  // empty: every agent of the file
    std::string mirl_path{};         // the mirl the windows run
    std::chrono::milliseconds ready_timeout{60'000};
    // The line to run for a client whose hooks are missing, or nullopt; may be empty.
    std::function<std::optional<std::string>(const std::string& client)> missing_hooks{};
    // Hears one line as each step of the long work happens; may be empty.
    std::function<void(std::string_view)> progress{};
    // An agent added to the running team (`up --agent`), instead of the file's own.
    std::optional<TeamAgent> extra{};
};

// The agent `up --agent` (or a model's spawn) adds to the team of `file`: `run` split as a
// shell would, in the team's directory or a worktree of its own. Refused for a bad id or run.
std::expected<TeamAgent, std::string> extra_agent(const std::filesystem::path& file, const std::string& id,
                                                  const std::string& run, const std::string& task, bool worktree);

// Starts what of the team is not running, waits for it and sends the tasks. Fails, having
// started nothing, for a bad team file, an id it does not name, missing hooks or no tmux; the
// failure of one agent is in its row, and the others still start.
std::expected<TeamOutcome, std::string> team_up(const UpOptions& options);

struct DownOptions {
    std::filesystem::path file{};
    std::vector<std::string> ids{};  // empty: every agent of the file, and those added to the team
    bool prune_worktrees = false;  // remove the worktrees that hold no change
    std::function<void(std::string_view)> progress{};
};

// Stops each agent (its unread messages stay), closes its window; worktrees stay unless pruned.
std::expected<TeamOutcome, std::string> team_down(const DownOptions& options);

// The tmux command that shows agent `id` of the team in `file`: switch-client inside tmux
// (`inside_tmux`), attach outside; the window is selected first. Fails for an agent with no
// window.
std::expected<std::vector<std::string>, std::string> team_attach(const std::filesystem::path& file,
                                                                 std::string_view id, bool inside_tmux);

// The ids of the agents that have a window in the team's session, in window order; empty
// when the session does not run.
std::vector<std::string> team_windows(const std::string& session);

}  // namespace mirl
