#include "integrations/codex_install.hpp"

// toml++ reads and checks the file; the block itself is written as text by hand, because
// toml++ can only re-serialise a whole document and the rest of the user's file must stay
// byte for byte.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>


#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/hook_install.hpp"
#include "integrations/install_made.hpp"
#include "platform/digest.hpp"
#include "platform/random.hpp"
#include "common/shared_file.hpp"

namespace integrations {
namespace {

namespace fs = std::filesystem;

struct CodexEvent {
    const char* name;   // as config.toml names it
    const char* snake;  // as the trust key and hash name it
    const char* word;   // the hook's event word
};
constexpr std::array<CodexEvent, 3> kEvents = {{
    {"SessionStart", "session_start", "session-start"},
    {"UserPromptSubmit", "user_prompt_submit", "prompt"},
    {"Stop", "stop", "stop"},
}};

// The hooks show what waits and return: far below Codex's default of ten minutes.
constexpr int kHookTimeoutSeconds = 30;

// A TOML basic string, quoted and escaped.
std::string toml_string(std::string_view value) {
    std::ostringstream out;
    out << toml::value<std::string>(std::string(value));
    return out.str();
}

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& error) {
        return std::unexpected(std::string(error.description()) + " (line " +
                               std::to_string(error.source().begin.line) + ")");
    }
}

// Where an earlier install's block lies in the text.
struct Block {
    bool found = false;
    std::size_t begin = 0;  // the begin marker's first byte
    std::size_t end = 0;    // just past the end marker's line
    std::string foreign;    // tables inside the block that are not mirl's, as they stand
};

std::string_view line_content(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// One table of the block: its header line and the lines up to the next header.
struct Section {
    std::string header;
    std::string text;
    bool ours = false;
};

// Whether a command line runs some mirl's (of any path) Codex hook for `word`.
bool is_codex_hook_command(std::string_view command, std::string_view word) {
    const std::string tail = " hook --client codex " + std::string(word);
    if (!command.ends_with(tail)) return false;
    // The program as hook_command writes it: Claude Code's hook line with the same program.
    return is_mirl_hook_command(std::string(command.substr(0, command.size() - tail.size())) + " hook stop");
}

// Which tables of the block are mirl's: each hook group of one handler running some mirl's
// Codex hook for its event, the trust entry of such a hook (keyed by its event, hashed for
// its command) and the MCP server. Codex writes into the block too: its editor gathers every
// `[hooks.state."..."]` table, the user's included, next to the ones already there, and adds
// a bare `[hooks.state]`; anything found in the block but mirl's own stays.
void mark_ours(std::vector<Section>& sections) {
    std::vector<std::pair<std::string, std::string>> hooks;  // (snake event, command) of mirl's groups
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (sections[i].header == "[mcp_servers.mirl]") sections[i].ours = true;
        for (const CodexEvent& event : kEvents) {
            const std::string name = event.name;
            if (sections[i].header != "[[hooks." + name + "]]" || i + 1 >= sections.size()) continue;
            Section& handler = sections[i + 1];
            if (handler.header != "[[hooks." + name + ".hooks]]") continue;
            // A second handler in the group makes it the user's.
            if (i + 2 < sections.size() && sections[i + 2].header == handler.header) continue;
            const auto table = parse_toml(handler.text);
            const auto command = table ? (*table)["hooks"][name]["hooks"][0]["command"].value<std::string>() : std::nullopt;
            if (!command || !is_codex_hook_command(*command, event.word)) continue;
            sections[i].ours = handler.ours = true;
            hooks.emplace_back(event.snake, *command);
        }
    }
    for (Section& section : sections) {
        if (section.ours || !section.header.starts_with("[hooks.state.")) continue;
        const auto table = parse_toml(section.text);
        const toml::table* state = table ? (*table)["hooks"]["state"].as_table() : nullptr;
        if (state == nullptr || state->size() != 1) continue;
        const auto first = state->cbegin();
        const std::string key(first->first.str());
        const toml::table* fields = first->second.as_table();
        const auto hash = fields != nullptr ? (*fields)["trusted_hash"].value<std::string>() : std::nullopt;
        if (!hash || fields->size() != 1) continue;
        // KEY is "<config path>:<event>:<group index>:0".
        std::string_view name = key;
        if (!name.ends_with(":0")) continue;
        name.remove_suffix(2);
        const std::size_t last = name.find_last_not_of("0123456789");
        if (last == std::string_view::npos || last + 1 == name.size()) continue;
        name = name.substr(0, last + 1);
        section.ours = std::ranges::any_of(hooks, [&](const auto& hook) {
            return name.ends_with(":" + hook.first + ":") &&
                   *hash == codex_hook_trust_hash(hook.first, hook.second, kHookTimeoutSeconds);
        });
    }
}

std::expected<Block, std::string> find_block(std::string_view text) {
    Block block;
    std::size_t at = 0;
    bool inside = false;
    std::vector<Section> sections;
    while (at < text.size()) {
        const std::size_t next = std::min(text.find('\n', at), text.size() - 1) + 1;
        const std::string_view line = text.substr(at, next - at);
        const std::string_view content = line_content(line);
        if (!inside) {
            if (content == kCodexBlockBegin) {
                if (block.found) return std::unexpected("config.toml holds mirl's block twice; take one out by hand");
                block.found = true;
                block.begin = at;
                inside = true;
                // Lines before a first table inside the block are ours.
                sections.push_back({.header = "", .text = "", .ours = true});
            }
        } else if (content == kCodexBlockEnd) {
            block.end = next;
            inside = false;
        } else {
            if (content.starts_with('[')) sections.push_back({.header = std::string(content), .text = "", .ours = false});
            sections.back().text += line;
        }
        at = next;
    }
    if (inside) return std::unexpected("mirl's block in config.toml has no end line; fix it by hand");
    mark_ours(sections);
    for (const Section& section : sections)
        if (!section.ours) block.foreign += section.text;
    if (!block.foreign.empty() && !block.foreign.ends_with('\n')) block.foreign += '\n';
    return block;
}

// The text without the block, and where the block goes back in.
struct Split {
    std::string before;
    std::string after;  // the foreign tables of the block, then the rest
};

Split split_at_block(std::string_view text, const Block& block) {
    if (!block.found) {
        std::string before(text);
        if (!before.empty() && !before.ends_with('\n')) before += '\n';
        return {before, ""};
    }
    return {std::string(text.substr(0, block.begin)), block.foreign + std::string(text.substr(block.end))};
}

struct GroupIndex {
    std::size_t value[kEvents.size()] = {};
};

std::string block_text(const std::string& mirl_path, const std::string& config_path, const GroupIndex* indices) {
    std::string text = std::string(kCodexBlockBegin) + "\n";
    for (const CodexEvent& event : kEvents) {
        text += "[[hooks." + std::string(event.name) + "]]\n";
        text += "[[hooks." + std::string(event.name) + ".hooks]]\n";
        text += "type = \"command\"\n";
        text += "command = " + toml_string(codex_hook_command(mirl_path, event.word)) + "\n";
        text += "timeout = " + std::to_string(kHookTimeoutSeconds) + "\n";
    }
    if (indices != nullptr) {
        for (std::size_t i = 0; i < kEvents.size(); ++i) {
            const CodexEvent& event = kEvents[i];
            const std::string key =
                config_path + ":" + event.snake + ":" + std::to_string(indices->value[i]) + ":0";
            text += "[hooks.state." + toml_string(key) + "]\n";
            text += "trusted_hash = " +
                    toml_string(codex_hook_trust_hash(event.snake, codex_hook_command(mirl_path, event.word),
                                                      kHookTimeoutSeconds)) +
                    "\n";
        }
    }
    text += "[mcp_servers.mirl]\n";
    text += "command = " + toml_string(mirl_path) + "\n";
    text += "args = [\"mcp\"]\n";
    // Codex gives a server only the variables listed here of its own environment.
    text += "env_vars = [\"MIRL\", \"VESK_HOME\"]\n";
    // Its tools act only on the agent's own messages: no approval is asked, as for its commands.
    text += "default_tools_approval_mode = \"approve\"\n";
    text += std::string(kCodexBlockEnd) + "\n";
    return text;
}

// Where each of mirl's groups stands among its event's groups (the user's own count too).
std::expected<GroupIndex, std::string> group_indices(const toml::table& config, const std::string& mirl_path) {
    GroupIndex indices;
    for (std::size_t i = 0; i < kEvents.size(); ++i) {
        const std::string command = codex_hook_command(mirl_path, kEvents[i].word);
        const toml::array* groups = config["hooks"][kEvents[i].name].as_array();
        bool found = false;
        for (std::size_t g = 0; groups != nullptr && g < groups->size() && !found; ++g) {
            const auto* group = (*groups)[g].as_table();
            if (group == nullptr) continue;
            if ((*group)["hooks"][0]["command"].value<std::string>() == command) {
                indices.value[i] = g;
                found = true;
            }
        }
        if (!found) return std::unexpected(std::string("cannot find mirl's ") + kEvents[i].name + " hook after adding it");
    }
    return indices;
}

// The configuration directory Codex reads.
struct CodexHome {
    fs::path dir;    // where it is, its links resolved: the files are opened there
    fs::path named;  // as Codex names it in its hooks' trust keys
};

// $CODEX_HOME, else ~/.codex. Codex names the former by the path its links resolve to and
// the latter as it stands; a trust key by any other path than Codex's leaves every hook
// untrusted.
std::expected<CodexHome, std::string> codex_home() {
    const char* set = std::getenv("CODEX_HOME");
    const char* home = std::getenv("HOME");
    fs::path given;
    if (set != nullptr && *set != '\0') {
        given = set;
    } else if (home != nullptr && *home != '\0') {
        given = fs::path(home) / ".codex";
    } else {
        return std::unexpected("neither CODEX_HOME nor HOME is set: cannot find Codex's config.toml");
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(given, ec).lexically_normal();
    const fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) return std::unexpected("cannot resolve " + given.string() + ": " + ec.message());
    return CodexHome{.dir = resolved, .named = set != nullptr && *set != '\0' ? resolved : absolute};
}

// The rules that let the model run mirl's commands outside the sandbox and without asking,
// whatever approval policy the user has: a file of mirl's own beside the user's rules. It
// also notes what install made (install_made), since it lives exactly as long as the install.
constexpr std::string_view kRulesHeader = "# Added by `mirl hook install codex`; `mirl hook uninstall codex` removes this file.\n";

std::string rules_text(const std::vector<std::string>& made) {
    std::string text = std::string(kRulesHeader) + made_line(made);
    for (const char* command : {"send", "ring", "inbox", "list", "whoami", "log"})
        text += "prefix_rule(pattern=[\"mirl\", \"" + std::string(command) + "\"], decision=\"allow\")\n";
    return text;
}

}  // namespace

std::string codex_hook_trust_hash(std::string_view snake_event, std::string_view command, int timeout_seconds) {
    // nlohmann::json keeps object keys sorted, as Codex hashes them.
    const nlohmann::json handler = {{"async", false}, {"command", command}, {"timeout", timeout_seconds}, {"type", "command"}};
    const nlohmann::json identity = {{"event_name", snake_event}, {"hooks", nlohmann::json::array({handler})}};
    const std::string text = identity.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const platform::Sha256 digest = platform::sha256(text);
    return "sha256:" + platform::hex_of(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string codex_hook_command(const std::string& mirl_path, std::string_view event) {
    return integrations::hook_command(mirl_path, "--client codex " + std::string(event));
}

std::expected<std::string, std::string> codex_config_with_mirl(std::string_view text, const std::string& mirl_path,
                                                               const std::string& config_path) {
    if (auto valid = parse_toml(text); !valid) return std::unexpected("config.toml is not valid TOML: " + valid.error());
    auto block = find_block(text);
    if (!block) return std::unexpected(block.error());
    const Split split = split_at_block(text, *block);
    auto without = parse_toml(split.before + split.after);
    if (!without) return std::unexpected("config.toml is not valid TOML without mirl's block: " + without.error());
    if ((*without)["mcp_servers"]["mirl"]) {
        return std::unexpected("config.toml already has an MCP server named mirl of its own; take it out first");
    }
    // The indices depend only on where the hooks stand, so the block without trust entries tells them.
    auto draft = parse_toml(split.before + block_text(mirl_path, config_path, nullptr) + split.after);
    if (!draft) return std::unexpected("config.toml would not be valid TOML with mirl's hooks: " + draft.error());
    auto indices = group_indices(*draft, mirl_path);
    if (!indices) return std::unexpected(indices.error());
    std::string result = split.before + block_text(mirl_path, config_path, &*indices) + split.after;
    if (auto valid = parse_toml(result); !valid) {
        return std::unexpected("config.toml would not be valid TOML with mirl's entries: " + valid.error());
    }
    return result;
}

std::expected<std::string, std::string> codex_config_without_mirl(std::string_view text) {
    if (auto valid = parse_toml(text); !valid) return std::unexpected("config.toml is not valid TOML: " + valid.error());
    auto block = find_block(text);
    if (!block) return std::unexpected(block.error());
    if (!block->found) return std::string(text);
    return std::string(text.substr(0, block->begin)) + block->foreign + std::string(text.substr(block->end));
}

std::expected<std::string, std::string> install_codex(const CodexInstallOptions& options) {
    auto home = codex_home();
    if (!home) return std::unexpected(home.error());
    const fs::path path = home->dir / "config.toml";
    const fs::path rules_path = home->dir / "rules" / "mirl.rules";
    // Looked at once, before staging a file makes them.
    const std::vector<std::string> missing = missing_folders(home->dir, {"./", "rules/"});
    std::vector<std::string> made;  // as noted in the rules file that uninstall read
    // Both files are read and checked before either is written, and replaced only while
    // neither changed since it was read: Codex rewrites config.toml itself.
    const auto merge = [&](const std::vector<common::FileBytes>& before)
        -> std::expected<std::vector<common::FileBytes>, std::string> {
        const common::FileBytes& rules = before[1];
        if (rules && !rules->starts_with(kRulesHeader)) {
            return std::unexpected(rules_path.string() + " is not mirl's; move it away first (nothing changed)");
        }
        made = rules ? made_names(*rules) : std::vector<std::string>{};
        const std::string text = before[0].value_or("");
        auto changed = options.uninstall ? codex_config_without_mirl(text)
                                         : codex_config_with_mirl(text, options.mirl_path, (home->named / "config.toml").string());
        if (!changed) return std::unexpected(path.string() + ": " + changed.error() + " (nothing changed)");
        if (options.uninstall) {
            // A file install made goes when nothing but mirl's block was ever in it.
            common::FileBytes config = *changed;
            if (changed->empty() && holds_name(made, "config.toml")) config = std::nullopt;
            return std::vector<common::FileBytes>{std::move(config), std::nullopt};
        }
        std::vector<std::string> now = missing;
        if (!before[0]) now.push_back("config.toml");
        return std::vector<common::FileBytes>{std::move(*changed), common::FileBytes(rules_text(merged_names(made, now)))};
    };
    auto edited = common::edit_shared_files({{.path = path, .lock = {}}, {.path = rules_path, .lock = {}}}, merge,
                                            {.dry_run = options.dry_run});
    if (!edited) return std::unexpected(edited.error());

    std::string report;
    for (const common::SharedOutcome& file : *edited) {
        const std::string name = file.path.string();
        if (options.dry_run) {
            report += "# " + name + (!file.changed() ? " (unchanged)\n" : file.after ? "\n" + *file.after : " (removed)\n");
            continue;
        }
        report += (!file.changed() ? "unchanged " : file.after ? "updated " : "removed ") + name + "\n";
    }
    if (options.uninstall && !options.dry_run) report += remove_made_folders(home->dir, made);
    return report;
}

}  // namespace integrations
