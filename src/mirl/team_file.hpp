#pragma once
// The team file (mirl-team.toml): the agents a team runs, each with its command, directory,
// environment, worktree and first task. Read whole and checked before anything starts.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirl {

inline constexpr std::string_view kTeamFileName = "mirl-team.toml";
// How many agents a team holds when its file does not say (max_agents).
inline constexpr std::size_t kDefaultMaxAgents = 16;

struct TeamAgent {
    std::string id{};
    std::vector<std::string> run{};  // the program and its arguments
    std::string client{};            // "claude", "codex", "gemini", or "" for any other program
    std::filesystem::path cwd{};   // absolute: where the agent runs (its worktree when it has one)
    std::vector<std::pair<std::string, std::string>> env{};
    std::optional<std::filesystem::path> worktree{};  // absolute
    std::string branch{};                           // the worktree's branch ("" for a given path)
    std::string task{};                               // "" for none
    std::string restart{};                            // "" or a `mirl run --restart` policy
};

struct Team {
    std::string name{};
    std::filesystem::path dir{};  // the file's directory, absolute
    std::size_t max_agents = kDefaultMaxAgents;
    std::vector<TeamAgent> agents{};  // in the file's order
};

// The team `text` describes, as read from `file` (which names errors and anchors relative
// paths). Refused with "FILE:LINE: why" for TOML that does not parse, an unknown key, a bad id,
// a missing `run`, a value of the wrong type, or more agents than max_agents.
std::expected<Team, std::string> parse_team(std::string_view text, const std::filesystem::path& file);

// parse_team of the file read from disk.
std::expected<Team, std::string> read_team(const std::filesystem::path& file);

// True for an id a team agent may take: 1 to 64 ASCII letters, digits, '-' and '_', starting
// with a letter or digit (it names a tmux window and a git branch too).
bool is_team_agent_id(std::string_view id);

// The words a POSIX shell would split `text` into (quotes and backslashes, no expansion);
// refused for an unclosed quote or no word at all.
std::expected<std::vector<std::string>, std::string> split_command(std::string_view text);

// The client a command runs, from its program's name: claude, codex, gemini or "".
std::string client_of_command(const std::vector<std::string>& command);

}  // namespace mirl
