/*
 * Turns the TOML text of a team file into a checked Team, or into one error string that names the
 * file and, where a node is to blame, its line. read_team loads the text and makes the path
 * absolute; parse_team then walks the top-level keys and hands each agent table to AgentReader,
 * which splits the command, anchors the paths and picks the client. The first fault ends the
 * parse, so a caller never gets a half-filled Team. Paths are worked out as text alone, so a cwd
 * or worktree need not exist yet.
 */
#include "mirl/team_file.hpp"

#include <algorithm>

#include <toml++/toml.h>

#include "platform/files.hpp"

namespace mirl {

namespace fs = std::filesystem;

namespace {

// In bytes, 1,048,576; a file of exactly that size still passes, since read_team compares with
// `>`.
constexpr std::size_t kLargestTeamFile = 1 << 20;

// Only the last part of the path is shown, as in `mirl-team.toml:7: agent.api has no run`.
std::string at(const fs::path& file, const toml::source_region& where, std::string_view why) {
    return file.filename().string() + ":" + std::to_string(where.begin.line) + ": " + std::string(why);
}

// A path of the file, relative to its directory unless absolute.
fs::path anchored(const fs::path& dir, std::string_view text) {
    const fs::path path(text);
    // With dir `/w/team`, `../api` becomes `/w/api`, while `/srv/x` stays as it is. The `..` is
    // removed from the text, without following symbolic links.
    return (path.is_absolute() ? path : dir / path).lexically_normal();
}

// Holds references to parse_team's path and directory, so a reader must not outlive that call.
struct AgentReader {
    const fs::path& file;
    const fs::path& dir;

    std::expected<TeamAgent, std::string> read(const std::string& id, const toml::node& node) const {
        const toml::table* fields = node.as_table();
        if (fields == nullptr) return std::unexpected(at(file, node.source(), "agent." + id + " must be a table"));
        if (!is_team_agent_id(id)) {
            return std::unexpected(at(file, node.source(),
                                      "bad agent id \"" + id +
                                          "\": use 1 to 64 letters, digits, '-' and '_', starting with a letter or digit"));
        }
        TeamAgent agent{.id = id, .cwd = dir};
        bool has_run = false;
        // Kept aside until every key is read, because what a cwd is relative to depends on whether
        // the agent also has a worktree.
        std::optional<fs::path> cwd;
        for (const auto& [key, value] : *fields) {
            const std::string name(key.str());
            // Builds the error for the key the loop is at, with that value's own line.
            const auto wrong = [&](std::string_view want) {
                return std::unexpected(at(file, value.source(), "agent." + id + "." + name + " must be " + std::string(want)));
            };
            if (name == "run") {
                has_run = true;
                if (const auto* text = value.as_string()) {
                    auto words = split_command(text->get());
                    if (!words) return std::unexpected(at(file, value.source(), "agent." + id + ".run: " + words.error()));
                    agent.run = std::move(*words);
                } else if (const auto* list = value.as_array()) {
                    // A list is taken word for word, with no quote handling: `["codex", "a b"]`
                    // gives the same two words as the string `codex 'a b'`.
                    for (const toml::node& word : *list) {
                        if (!word.is_string()) return wrong("a string or a list of strings");
                        agent.run.push_back(word.as_string()->get());
                    }
                    // Only the program's name must not be empty; a later argument may be.
                    if (agent.run.empty() || agent.run.front().empty()) return wrong("a string or a list of strings, not empty");
                } else {
                    return wrong("a string or a list of strings");
                }
            } else if (name == "cwd") {
                if (!value.is_string()) return wrong("a string");
                cwd = anchored(dir, value.as_string()->get());
            } else if (name == "env") {
                const toml::table* vars = value.as_table();
                if (vars == nullptr) return wrong("a table of strings");
                for (const auto& [var, var_value] : *vars) {
                    // An environment entry has the form NAME=VALUE, so a name that is empty or
                    // holds a `=` could not be told from its value.
                    if (!var_value.is_string() || var.str().empty() || var.str().find('=') != std::string_view::npos)
                        return wrong("a table of strings");
                    agent.env.emplace_back(std::string(var.str()), var_value.as_string()->get());
                }
            } else if (name == "worktree") {
                if (const auto* flag = value.as_boolean()) {
                    // `worktree = false` passes the type check and sets nothing, just like leaving
                    // the key out.
                    if (flag->get()) {
                        // For id `api` in `/w/team` this gives `/w/team/.mirl-worktrees/api` on
                        // branch `mirl/api`. A path given as a string, below, leaves the branch
                        // empty.
                        agent.worktree = (dir / ".mirl-worktrees" / id).lexically_normal();
                        agent.branch = "mirl/" + id;
                    }
                } else if (const auto* path = value.as_string()) {
                    agent.worktree = anchored(dir, path->get());
                } else {
                    return wrong("true, false or a path");
                }
            } else if (name == "task") {
                if (!value.is_string()) return wrong("a string");
                agent.task = value.as_string()->get();
            } else if (name == "restart") {
                if (!value.is_string() || value.as_string()->get() != "on-failure") return wrong("\"on-failure\"");
                agent.restart = "on-failure";
            } else {
                // An unknown key is an error, so that a misspelt one is not silently dropped.
                return std::unexpected(at(file, value.source(), "unknown key agent." + id + "." + name));
            }
        }
        if (!has_run) return std::unexpected(at(file, node.source(), "agent." + id + " has no run"));
        // A worktree is where the agent works; a cwd then names a folder inside it.
        if (agent.worktree) {
            agent.cwd = *agent.worktree;
            if (cwd) {
                // The text is read again because `cwd` was already anchored to the team's
                // directory. Neither pointer can be null: `cwd` is set only once the loop has
                // found a string under that key. With the worktree above, `src` gives
                // `/w/team/.mirl-worktrees/api/src`.
                const auto inside = fields->get("cwd")->as_string()->get();
                agent.cwd = anchored(*agent.worktree, inside);
            }
        } else if (cwd) {
            agent.cwd = *cwd;
        }
        agent.client = client_of_command(agent.run);
        return agent;
    }
};

}  // namespace

// Compares ASCII ranges itself, so the locale has no say and every byte of a non-ASCII letter is
// refused. parse_team holds the team's name to the same rule.
bool is_team_agent_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(id.front())) return false;
    for (const char c : id)
        if (!alnum(c) && c != '-' && c != '_') return false;
    return true;
}

// Walks the text once, collecting a word until unquoted white space ends it. `in_word` is kept
// apart from `word` because a pair of quotes makes a word even with nothing inside: `a 'b c'd ""`
// gives `a`, `b cd` and an empty word.
std::expected<std::vector<std::string>, std::string> split_command(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            // A moved-from string has no promised content, so it is cleared before the next word
            // starts.
            word.clear();
            in_word = false;
        } else if (c == '\'') {
            // Nothing is escaped inside single quotes: the next one closes, and the loop's own
            // step then moves past it.
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return std::unexpected("unclosed single quote");
            word.append(text.substr(i + 1, close - i - 1));
            i = close;
            in_word = true;
        } else if (c == '"') {
            in_word = true;
            for (++i;; ++i) {
                if (i >= text.size()) return std::unexpected("unclosed double quote");
                if (text[i] == '"') break;
                // Inside double quotes a backslash quotes only what the shell would expand or end.
                if (text[i] == '\\' && i + 1 < text.size() && std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos) ++i;
                // After a skipped backslash this is the quoted character. Before any other
                // character the backslash itself is kept, so `"a\nb"` stays four characters.
                word += text[i];
            }
        } else if (c == '\\') {
            if (i + 1 >= text.size()) return std::unexpected("a backslash at the end");
            word += text[++i];
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no white space after it to push it.
    if (in_word) words.push_back(std::move(word));
    if (words.empty()) return std::unexpected("no command");
    return words;
}

// The file name must match exactly: `/usr/bin/codex` gives `codex`, but `env codex` gives "".
std::string client_of_command(const std::vector<std::string>& command) {
    if (command.empty()) return "";
    const std::string program = fs::path(command.front()).filename().string();
    for (const char* known : {"claude", "codex", "gemini"})
        if (program == known) return known;
    return "";
}

std::expected<Team, std::string> parse_team(std::string_view text, const fs::path& file) {
    toml::table document;
    try {
        document = toml::parse(text, file.string());
    } catch (const toml::parse_error& error) {
        return std::unexpected(at(file, error.source(), error.description()));
    }
    const fs::path dir = file.parent_path().lexically_normal();
    // The directory's name is the default: `/w/team/mirl-team.toml` makes a team called `team`
    // unless `name` replaces it below.
    Team team{.name = dir.filename().string(), .dir = dir};
    const toml::table* agents = nullptr;
    for (const auto& [key, value] : document) {
        const std::string name(key.str());
        if (name == "name") {
            const auto* given = value.as_string();
            if (given == nullptr || !is_team_agent_id(given->get()))
                return std::unexpected(at(file, value.source(), "name must be 1 to 64 letters, digits, '-' and '_'"));
            team.name = given->get();
        } else if (name == "max_agents") {
            const auto* count = value.as_integer();
            // The range is checked before the cast, as a negative count would turn into a huge
            // std::size_t.
            if (count == nullptr || count->get() < 1 || count->get() > 1000)
                return std::unexpected(at(file, value.source(), "max_agents must be a whole number from 1 to 1000"));
            team.max_agents = static_cast<std::size_t>(count->get());
        } else if (name == "agent") {
            // Points into `document`, which must stay alive and unchanged until the sort below is
            // done.
            agents = value.as_table();
            if (agents == nullptr) return std::unexpected(at(file, value.source(), "agent must be a table of agents"));
        } else {
            return std::unexpected(at(file, value.source(), "unknown key " + name));
        }
    }
    // A directory name that cannot name a tmux session is no default.
    if (!is_team_agent_id(team.name)) return std::unexpected(file.filename().string() + ": the directory's name cannot name the team: set name");
    if (agents == nullptr || agents->empty()) return std::unexpected(file.filename().string() + ": no [agent.ID] table");
    const AgentReader reader{file, dir};
    for (const auto& [key, value] : *agents) {
        auto agent = reader.read(std::string(key.str()), value);
        if (!agent) return std::unexpected(agent.error());
        team.agents.push_back(std::move(*agent));
    }
    // toml++ keeps keys sorted; the file's order is the order a person reads.
    std::ranges::sort(team.agents, [agents](const TeamAgent& a, const TeamAgent& b) {
        const auto line = [agents](const std::string& id) { return agents->get(id)->source().begin.line; };
        return line(a.id) < line(b.id);
    });
    // Checked last, since max_agents may stand anywhere among the keys; a count equal to the limit
    // passes.
    if (team.agents.size() > team.max_agents) {
        return std::unexpected(file.filename().string() + ": " + std::to_string(team.agents.size()) +
                               " agents, more than max_agents (" + std::to_string(team.max_agents) + ")");
    }
    return team;
}

std::expected<Team, std::string> read_team(const fs::path& file) {
    const auto text = platform::read_regular_file(file, false);
    if (!text) return std::unexpected("cannot read " + file.string() + " as a regular file (no team file here? see --file)");
    if (text->size() > kLargestTeamFile) return std::unexpected(file.string() + " is larger than 1 MiB");
    std::error_code ec;
    // A bare `mirl-team.toml` has no parent directory, which would leave the team without a
    // default name and its paths relative. If this fails, the path is used as given.
    const fs::path absolute = fs::absolute(file, ec);
    return parse_team(*text, ec ? file : absolute);
}

}  // namespace mirl
