#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "integrations/hook_install.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using integrations::Json;
using testing_support::read_file;
using testing_support::write_file;

const std::string kMirl = "/opt/mirl/bin/mirl";

class HookInstallTest : public testing_support::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        const char* old = std::getenv("HOME");
        if (old != nullptr) saved_home_ = old;
        claude_home_ = home() / "claude-home";
        fs::create_directories(claude_home_);
        ::setenv("HOME", claude_home_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        TempHome::TearDown();
    }
    fs::path settings() const { return claude_home_ / ".claude" / "settings.json"; }
    fs::path mcp() const { return claude_home_ / ".claude.json"; }
    static std::expected<std::string, std::string> run(bool uninstall, bool dry_run = false,
                                                       const std::string& path = kMirl) {
        return integrations::install_hooks({.uninstall = uninstall, .project = false, .dry_run = dry_run, .mirl_path = path});
    }

    fs::path claude_home_;
    std::optional<std::string> saved_home_;
};

// Every mirl hook command in a settings object, "EVENT: command [async]", in order.
std::vector<std::string> hook_lines(const Json& settings) {
    std::vector<std::string> lines;
    if (!settings.contains("hooks")) return lines;
    for (const auto& [event, groups] : settings["hooks"].items())
        for (const auto& group : groups)
            for (const auto& hook : group["hooks"])
                lines.push_back(event + ": " + hook.value("command", std::string()) +
                                (hook.value("asyncRewake", false) ? " [async]" : ""));
    return lines;
}

Json parsed(const fs::path& path) { return Json::parse(read_file(path)); }

const std::vector<std::string> kInstalled = {
    "SessionStart: /opt/mirl/bin/mirl hook session-start",
    "SessionStart: /opt/mirl/bin/mirl hook wait [async]",
    "UserPromptSubmit: /opt/mirl/bin/mirl hook prompt",
    "Stop: /opt/mirl/bin/mirl hook stop",
    "Stop: /opt/mirl/bin/mirl hook wait [async]",
    "SessionEnd: /opt/mirl/bin/mirl hook session-end",
};

const std::string kUserSettings = R"json({
  "model": "opus",
  "hooks": {
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "audit.sh"}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}]
  },
  "permissions": {"allow": ["Bash(ls:*)"], "deny": ["Bash(rm:*)"]}
})json";

// Settings files the user may have: install keeps what is theirs and adds mirl's entries
// once; uninstall gives back exactly what they had.
TEST_F(HookInstallTest, InstallMergesAndUninstallRestores) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nullopt: no file
        std::vector<std::string> user_hooks;
    };
    const Case cases[] = {
        {"no file", std::nullopt, {}},
        {"empty object", "{}", {}},
        {"other settings and hooks", kUserSettings,
         {"PreToolUse: audit.sh", "Stop: notify-send done"}},
        // Rules the user wrote before any install are theirs, and stay.
        {"mirl's own rules already allowed", R"json({"permissions": {"allow": ["Bash(mirl send:*)", "mcp__mirl__*"]}})json", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(claude_home_);
        fs::create_directories(claude_home_);
        if (c.before) write_file(settings(), *c.before);

        ASSERT_TRUE(run(false).has_value());
        const Json after = parsed(settings());
        std::vector<std::string> expected = kInstalled;
        expected.insert(expected.end(), c.user_hooks.begin(), c.user_hooks.end());
        std::vector<std::string> got = hook_lines(after);
        std::ranges::sort(expected);
        std::ranges::sort(got);
        EXPECT_EQ(got, expected);
        for (const std::string rule : {"Bash(mirl send:*)", "Bash(mirl inbox:*)", "mcp__mirl__*"})
            EXPECT_EQ(std::ranges::count(after["permissions"]["allow"], Json(rule)), 1) << rule;
        EXPECT_EQ(parsed(mcp())["mcpServers"]["mirl"],
                  Json::parse(R"({"type":"stdio","command":"/opt/mirl/bin/mirl","args":["mcp"]})"));
        if (!c.before) {
            EXPECT_EQ(fs::status(settings()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(fs::status(settings().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
        }
        if (c.before == kUserSettings) {
            EXPECT_EQ(after["model"], "opus");
            EXPECT_EQ(after["permissions"]["deny"], Json::array({"Bash(rm:*)"}));
        }

        // A second install changes no byte.
        const std::string installed = read_file(settings());
        ASSERT_TRUE(run(false).has_value());
        EXPECT_EQ(read_file(settings()), installed);

        ASSERT_TRUE(run(true).has_value());
        EXPECT_EQ(parsed(settings()), c.before ? Json::parse(*c.before) : Json::object());
        EXPECT_FALSE(parsed(mcp()).contains("mcpServers"));
        EXPECT_FALSE(fs::exists(settings().parent_path() / "mirl-hook-install.json"));
    }
}

// An install by another path (an older build, a moved binary) is replaced, not doubled, and
// rules the user had already are not added twice.
TEST_F(HookInstallTest, InstallReplacesAnOlderPathAndKeepsRulesOnce) {
    ASSERT_TRUE(run(false, false, "/usr/local/bin/mirl").has_value());
    Json settings_json = parsed(settings());
    settings_json["permissions"]["allow"].push_back("Bash(git status:*)");
    write_file(settings(), settings_json.dump());

    ASSERT_TRUE(run(false).has_value());
    const Json after = parsed(settings());
    EXPECT_EQ(hook_lines(after), kInstalled);
    EXPECT_EQ(after["permissions"]["allow"].size(), integrations::mirl_permission_rules().size() + 1);
    EXPECT_EQ(parsed(mcp())["mcpServers"]["mirl"]["command"], kMirl);
}

// A file that cannot be merged faithfully is refused, and neither file is touched.
TEST_F(HookInstallTest, RefusesInvalidJsonOrALinkAndTouchesNothing) {
    struct Case {
        const char* name;
        const char* content;
        bool link;
        const char* error;
    };
    const Case cases[] = {
        {"invalid JSON", "{\"hooks\": [", false, "is not valid JSON"},
        {"not an object", "[1, 2]", false, "does not hold a JSON object"},
        {"a link", "{}", true, "is a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(claude_home_);
        fs::create_directories(claude_home_ / ".claude");
        const fs::path target = claude_home_ / "elsewhere.json";
        write_file(c.link ? target : settings(), c.content);
        if (c.link) fs::create_symlink(target, settings());
        for (bool uninstall : {false, true}) {
            auto outcome = run(uninstall);
            ASSERT_FALSE(outcome.has_value());
            EXPECT_NE(outcome.error().find(c.error), std::string::npos) << outcome.error();
        }
        EXPECT_EQ(read_file(c.link ? target : settings()), c.content);
        EXPECT_EQ(fs::is_symlink(settings()), c.link);
        EXPECT_FALSE(fs::exists(mcp()));
        EXPECT_EQ(std::distance(fs::directory_iterator(claude_home_ / ".claude"), fs::directory_iterator()), 1);
    }
}

TEST_F(HookInstallTest, KeepsTheModeAndDryRunWritesNothing) {
    write_file(settings(), kUserSettings);
    fs::permissions(settings(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    auto dry = run(false, true);
    ASSERT_TRUE(dry.has_value());
    EXPECT_NE(dry->find("/opt/mirl/bin/mirl hook wait"), std::string::npos);
    EXPECT_EQ(read_file(settings()), kUserSettings);
    EXPECT_FALSE(fs::exists(mcp()));

    ASSERT_TRUE(run(false).has_value());
    EXPECT_EQ(fs::status(settings()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// An install by a mirl that kept no record of what it added is still taken out whole.
TEST_F(HookInstallTest, UninstallAfterAnInstallWithoutARecordTakesOutEverything) {
    ASSERT_TRUE(run(false).has_value());
    fs::remove(settings().parent_path() / "mirl-hook-install.json");
    ASSERT_TRUE(run(true).has_value());
    EXPECT_EQ(parsed(settings()), Json::object());
}

// The project's files: its settings list the project's MCP server as enabled.
TEST_F(HookInstallTest, ProjectInstallEnablesTheProjectServer) {
    const fs::path project = home() / "project";
    fs::create_directories(project);
    const fs::path cwd = fs::current_path();
    fs::current_path(project);
    auto installed = integrations::install_hooks({.uninstall = false, .project = true, .dry_run = false, .mirl_path = kMirl});
    const Json settings_json = parsed(project / ".claude" / "settings.json");
    const Json servers = parsed(project / ".mcp.json");
    auto removed = integrations::install_hooks({.uninstall = true, .project = true, .dry_run = false, .mirl_path = kMirl});
    fs::current_path(cwd);

    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(hook_lines(settings_json), kInstalled);
    EXPECT_EQ(settings_json["enabledMcpjsonServers"], Json::array({"mirl"}));
    EXPECT_EQ(servers["mcpServers"]["mirl"]["args"], Json::array({"mcp"}));
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(parsed(project / ".claude" / "settings.json"), Json::object());
    EXPECT_FALSE(fs::exists(claude_home_ / ".claude"));

    // A server the project had enabled before the install stays enabled after the uninstall.
    const std::string own = R"({"enabledMcpjsonServers": ["mirl", "docs"]})";
    write_file(project / ".claude" / "settings.json", own);
    fs::current_path(project);
    installed = integrations::install_hooks({.uninstall = false, .project = true, .dry_run = false, .mirl_path = kMirl});
    removed = integrations::install_hooks({.uninstall = true, .project = true, .dry_run = false, .mirl_path = kMirl});
    fs::current_path(cwd);
    ASSERT_TRUE(installed.has_value() && removed.has_value());
    EXPECT_EQ(parsed(project / ".claude" / "settings.json"), Json::parse(own));
}

// The packaged plugin carries the hooks install writes, naming the packaged mirl.
TEST(HookPlugin, CarriesTheInstalledHooks) {
    const fs::path plugin = fs::path(MIRL_TESTS_DIR).parent_path() / "packaging" / "claude-plugin";
    const Json hooks = parsed(plugin / "hooks" / "hooks.json");
    EXPECT_EQ(hooks["hooks"], integrations::with_mirl_settings(Json::object(), "/usr/bin/mirl", false)["hooks"]);
    EXPECT_EQ(parsed(plugin / ".mcp.json"), integrations::with_mirl_mcp_server(Json::object(), "/usr/bin/mirl"));
    EXPECT_EQ(parsed(plugin / ".claude-plugin" / "plugin.json")["name"], "mirl");
}

TEST(HookCommand, QuotesPathsAndRecognisesItsOwnCommands) {
    EXPECT_EQ(integrations::hook_command("/usr/bin/mirl", "stop"), "/usr/bin/mirl hook stop");
    EXPECT_EQ(integrations::hook_command("/home/a b/it's/mirl", "wait"), "'/home/a b/it'\\''s/mirl' hook wait");
    struct Case {
        const char* command;
        bool mirl;
    };
    const Case cases[] = {
        {"/usr/bin/mirl hook stop", true},
        {"'/home/a b/it'\\''s/mirl' hook wait", true},
        {"mirl hook session-end", true},
        {"/usr/bin/mirl hook stop --verbose", false},
        {"/usr/bin/mirl send bob hi", false},
        {"/usr/bin/notmirl hook stop", false},
        {"audit.sh", false},
    };
    for (const Case& c : cases) EXPECT_EQ(integrations::is_mirl_hook_command(c.command), c.mirl) << c.command;
}

}  // namespace
