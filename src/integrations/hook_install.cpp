/*
 * Merges mirl's entries into Claude Code's settings and MCP configuration, or takes them out
 * again, and keeps a record beside the settings of what install added and created. The paths and
 * permission rules are worked out first. Then one merge function turns the bytes of three files
 * (settings, MCP configuration, record) into their new bytes, and the shared-file edit runs it and
 * writes the result. That function may run again when a file changed meanwhile, so it derives
 * everything from the bytes it is handed. The report is built afterwards from each file's outcome.
 */
#include "integrations/hook_install.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <utility>

#include "common/mirlery.hpp"
#include "common/shared_file.hpp"
#include "integrations/install_made.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"

namespace integrations {
namespace {

namespace fs = std::filesystem;

// Beside the settings file, what install added to it; a file of ours that Claude Code does not read.
constexpr const char* kRecordName = "mirl-hook-install.json";

// Whether some file named mirl that may be run is on PATH.
bool mirl_on_path() {
    const std::optional<std::string> path = platform::variable("PATH");
    if (!path) return false;
    // Windows separates PATH's folders with semicolons and runs mirl as mirl.exe.
    const char separator = platform::kWindows ? ';' : ':';
    const char* program = platform::kWindows ? "mirl.exe" : "mirl";
    std::string_view rest(*path);
    while (true) {
        // With no separator left this is npos, and substr then takes the whole rest. "/a::/b"
        // gives "/a", an empty entry and "/b".
        const std::size_t colon = rest.find(separator);
        const std::string dir(rest.substr(0, colon));
        // An empty entry in PATH stands for the working directory.
        const fs::path candidate = (dir.empty() ? fs::path(".") : common::utf8_path(dir)) / program;
        if (platform::is_executable(candidate)) return true;
        // Tested only after the last entry has been looked at. It must come before the next line,
        // where npos + 1 wraps to 0 and the loop would never end.
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// Without a record the answer is false, so uninstall then removes no file as one that install
// created.
bool lists_name(const std::optional<InstallRecord>& record, const std::string& name) {
    return record && std::ranges::find(record->created, name) != record->created.end();
}

}  // namespace

std::expected<std::string, std::string> install_hooks(const HookInstallOptions& options) {
    fs::path settings_path;
    fs::path mcp_path;
    fs::path mcp_lock;
    // Claude Code's own home: the user's profile folder on Windows.
    const char* home_variable = platform::kWindows ? "USERPROFILE" : "HOME";
    const std::optional<std::string> home_value = platform::variable(home_variable);
    // Points into home_value, which lives until the function returns. Null is allowed for a
    // project install, which needs no home folder for its paths.
    const char* home_dir = home_value ? home_value->c_str() : nullptr;
    if (options.project) {
        // Relative paths, so they follow the working directory. mcp_lock stays empty for the
        // project's files.
        settings_path = fs::path(".claude") / "settings.json";
        mcp_path = ".mcp.json";
    } else {
        // An empty value counts as unset, since it would turn the paths below into relative ones.
        if (home_dir == nullptr || *home_dir == '\0')
            return std::unexpected(std::string(home_variable) + " is not set: cannot find the Claude Code settings");
        settings_path = common::utf8_path(home_dir) / ".claude" / "settings.json";
        mcp_path = common::utf8_path(home_dir) / ".claude.json";
        // The CLI rewrites this file often, holding this lock while it does.
        mcp_lock = mcp_path.string() + ".lock";
    }
    const fs::path record_path = settings_path.parent_path() / kRecordName;
    const std::string command = options.project ? std::string("mirl") : options.mirl_path;

    // Install and uninstall build the same list, as uninstall uses it too to tell which rules to
    // take out.
    std::vector<std::string> rules = mirl_permission_rules();
    std::optional<std::string> read_rule;
    if (auto home = common::find_home()) {
        read_rule = read_copies_rule(*home, home_dir ? fs::path(home_dir) : fs::path(), options.project);
        if (read_rule) rules.push_back(*read_rule);
    }

    // Looked at once, before staging a file makes it.
    const std::vector<std::string> missing = missing_folders(settings_path.parent_path(), {"./"});
    std::optional<InstallRecord> recorded;  // the record uninstall read
    const auto merge = [&](const std::vector<common::FileBytes>& before)
        -> std::expected<std::vector<common::FileBytes>, std::string> {
        // The indexes follow the list given to edit_shared_files below: 0 settings, 1 MCP
        // configuration, 2 record.
        auto settings = parse_settings(settings_path, before[0]);
        if (!settings) return std::unexpected(settings.error());
        auto mcp = parse_settings(mcp_path, before[1]);
        if (!mcp) return std::unexpected(mcp.error());
        const std::optional<InstallRecord> earlier = parse_record(before[2], settings->value, rules);
        // Set anew on each run, so after a repeated merge it matches the record bytes last read.
        recorded = earlier;
        const std::string settings_name = settings_path.filename().string();
        const std::string mcp_name = mcp_path.filename().string();
        if (options.uninstall) {
            const Json settings_after = without_mirl_settings(settings->value, earlier, rules);
            const Json mcp_after = without_mirl_mcp_server(mcp->value);
            // A file install created goes when uninstall leaves it empty.
            const auto emptied = [&](const Json& after, const std::string& name) {
                // Both conditions matter: a file that was there before install stays, even if it
                // ends up empty.
                return after.empty() && lists_name(earlier, name);
            };
            // Same order as the input. A nullopt means the file is to be gone, which is always so
            // for the record.
            return std::vector<common::FileBytes>{
                emptied(settings_after, settings_name) ? std::nullopt
                                                       : settings_bytes(before[0], *settings, settings_after),
                emptied(mcp_after, mcp_name) ? std::nullopt : settings_bytes(before[1], *mcp, mcp_after),
                std::nullopt};
        }
        const Json settings_after = with_mirl_settings(settings->value, command, options.project, rules);
        const Json mcp_after = with_mirl_mcp_server(mcp->value, command);
        InstallRecord record = record_install(settings->value, settings_after, earlier, rules);
        // Absent bytes mean the file does not exist yet, so install creates it. On a second
        // install it does exist, and the earlier record is what keeps it noted: .mcp.json made by
        // the first run is still listed after the second.
        for (const auto& [bytes, name] : {std::pair{&before[0], settings_name}, std::pair{&before[1], mcp_name}})
            if (!*bytes || lists_name(earlier, name)) record.created.push_back(name);
        // The folder of the settings, when install made it ("./").
        if (!missing.empty() || lists_name(earlier, "./")) record.created.push_back("./");
        const std::string text = record_text(record);
        return std::vector<common::FileBytes>{settings_bytes(before[0], *settings, settings_after),
                                              settings_bytes(before[1], *mcp, mcp_after),
                                              text == before[2] ? before[2] : common::FileBytes(text)};
    };
    // Keep this order in step with the merge function's indexes and with the report, which takes
    // the first two.
    auto edited = common::edit_shared_files({{.path = settings_path, .lock = {}},
                                             {.path = mcp_path, .lock = mcp_lock},
                                             {.path = record_path, .lock = {}}},
                                            merge, {.dry_run = options.dry_run});
    if (!edited) return std::unexpected(edited.error());

    std::string report;
    // The record is ours alone and not worth showing.
    for (const common::SharedOutcome& file : std::span(*edited).first(2)) {
        const std::string name = file.path.string();
        if (options.dry_run) {
            // A changed file without new bytes is one being removed, so it gets a heading but no
            // content.
            report += "# " + name + (!file.changed() ? " (unchanged)" : file.after ? "" : " (removed)") + "\n";
            if (file.changed() && file.after) report += *file.after;
            continue;
        }
        report += (!file.changed() ? "unchanged " : file.after ? "updated " : "removed ") + name + "\n";
    }
    // Runs after the edit, because the settings folder can only be empty once the settings and the
    // record are gone. Of the recorded names only those ending in '/' are folders, so "./" is
    // tried and "settings.json" is passed over.
    if (options.uninstall && !options.dry_run && recorded) {
        report += remove_made_folders(settings_path.parent_path(), recorded->created);
    }
    if (options.project && !options.uninstall) {
        report += "the project's files run `mirl` as found on PATH";
        report += mirl_on_path() ? "\n" : " (there is none on PATH now)\n";
    }
    if (!options.uninstall && !read_rule) {
        report += options.project ? "the whole copies of long messages are not allowed to be read without asking: "
                                    "the home is not under HOME\n"
                                  : "the whole copies of long messages are not allowed to be read without asking: "
                                    "the home's path cannot be written in a rule\n";
    }
    return report;
}

}  // namespace integrations
