#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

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
        claude_home_ = make_user_home("claude-home");
    }
    fs::path settings() const { return claude_home_ / ".claude" / "settings.json"; }
    fs::path mcp() const { return claude_home_ / ".claude.json"; }
    static std::expected<std::string, std::string> run(bool uninstall, bool dry_run = false,
                                                       const std::string& path = kMirl) {
        return integrations::install_hooks({.uninstall = uninstall, .project = false, .dry_run = dry_run, .mirl_path = path});
    }

    fs::path claude_home_;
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
        // A file install created, left empty, goes with it.
        if (c.before) EXPECT_EQ(parsed(settings()), Json::parse(*c.before));
        else EXPECT_FALSE(fs::exists(settings()));
        EXPECT_FALSE(fs::exists(mcp()));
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
    // mirl's rules, the rule for reading whole copies in this home, and the user's own.
    EXPECT_EQ(after["permissions"]["allow"].size(), integrations::mirl_permission_rules().size() + 2);
    EXPECT_EQ(parsed(mcp())["mcpServers"]["mirl"]["command"], kMirl);
}

const std::string kDeep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";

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
        // Deep enough to take the process down if it were built.
        {"nested too deep", kDeep.c_str(), false, "is not valid JSON"},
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
    EXPECT_EQ(hook_lines(settings_json)[0], "SessionStart: mirl hook session-start");
    EXPECT_EQ(settings_json["enabledMcpjsonServers"], Json::array({"mirl"}));
    EXPECT_EQ(servers["mcpServers"]["mirl"]["args"], Json::array({"mcp"}));
    ASSERT_TRUE(removed.has_value());
    // Project files are shared: they name `mirl` on PATH, and uninstall leaves none it made.
    EXPECT_EQ(servers["mcpServers"]["mirl"]["command"], "mirl");
    EXPECT_NE(installed->find("`mirl` as found on PATH"), std::string::npos) << *installed;
    EXPECT_EQ((settings_json.dump() + servers.dump()).find(home().string()), std::string::npos);
    EXPECT_FALSE(fs::exists(project / ".claude" / "settings.json"));
    EXPECT_FALSE(fs::exists(project / ".mcp.json"));
    EXPECT_FALSE(fs::exists(project / ".claude" / "mirl-hook-install.json"));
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

// ~/.claude.json as the CLI writes it: lone surrogate escapes (a cut emoji) are accepted and
// written back as they were; nesting too deep is refused there too.
TEST_F(HookInstallTest, KeepsLoneSurrogatesOfTheClientsFile) {
    const std::string own = R"({"projects": {"/p": {"lastPrompt": "cut \ud83d"}}, "k": "\ude00 and \\ud83d"})";
    write_file(mcp(), own);
    auto installed = run(false);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    const std::string text = read_file(mcp());
    EXPECT_NE(text.find(R"("cut \ud83d")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("\ude00 and \\ud83d")"), std::string::npos) << text;
    ASSERT_TRUE(run(true).has_value());
    EXPECT_NE(read_file(mcp()).find(R"("cut \ud83d")"), std::string::npos);
    EXPECT_FALSE(fs::exists(settings()));

    write_file(mcp(), kDeep);
    auto refused = run(false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("is not valid JSON"), std::string::npos) << refused.error();
    EXPECT_FALSE(fs::exists(settings()));
}

// The model may read the whole copy of a long message without asking: a Read rule for the
// home's copies, by absolute path ("//" in a rule), that uninstall takes out again.
TEST_F(HookInstallTest, AllowsReadingTheWholeCopies) {
    ASSERT_TRUE(run(false).has_value());
    const std::string rule = "Read(/" + fs::weakly_canonical(home()).string() + "/mirlery/*/read/**)";
    EXPECT_TRUE(std::ranges::count(parsed(settings())["permissions"]["allow"], Json(rule)) == 1) << read_file(settings());
    ASSERT_TRUE(run(true).has_value());
    EXPECT_FALSE(fs::exists(settings()));
    EXPECT_EQ(integrations::read_copies_rule("/home/a/.vesk", "/home/a", true), "Read(~/.vesk/mirlery/*/read/**)");
    EXPECT_EQ(integrations::read_copies_rule("/srv/vesk", "/home/a", true), std::nullopt);
    EXPECT_EQ(integrations::read_copies_rule("/srv/ve*sk", "/home/a", false), std::nullopt);
}

// When ~/.claude.json cannot be written, settings.json is not changed either and no record
// is made: every file is staged before any is replaced.
TEST_F(HookInstallTest, AFileThatCannotBeWrittenLeavesEveryFileAsItWas) {
    write_file(settings(), kUserSettings);
    const std::string big = R"({"history": ")" + std::string(200000, 'h') + "\"}";
    write_file(mcp(), big);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Files may grow to 100 KB: settings.json can be staged, ~/.claude.json cannot.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{.rlim_cur = 100000, .rlim_max = 100000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(run(false).has_value() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(settings()), kUserSettings);
    EXPECT_EQ(read_file(mcp()), big);
    EXPECT_EQ(std::distance(fs::directory_iterator(settings().parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(claude_home_), fs::directory_iterator()), 2);
}

// Installed into by root (sudo with the user's HOME), the user's files stay the user's.
TEST_F(HookInstallTest, KeepsOwnerGroupAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the files to another user";
    write_file(mcp(), "{}");
    write_file(settings(), "{}");
    for (const fs::path& file : {mcp(), settings()}) {
        ASSERT_EQ(::chown(file.c_str(), 12345, 12346), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    }
    ASSERT_TRUE(run(false).has_value());
    for (const fs::path& file : {mcp(), settings()}) {
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 12345U) << file;
        EXPECT_EQ(status.st_gid, 12346U) << file;
        EXPECT_EQ(status.st_mode & 07777, 0640U) << file;
    }
}

// Another program rewrites ~/.claude.json every millisecond, under its lock as the Claude
// Code CLI does, always from what the file holds. Before each write it checks that its last
// version is still there (or merged into); an install or uninstall that replaced a newer
// version with an older one shows as a lost update.
TEST_F(HookInstallTest, ConcurrentRewritesOfTheClientsFileAreNotLost) {
    write_file(mcp(), R"({"version": 0})");
    const fs::path lock = mcp().string() + ".lock";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int lost = 0;
        for (int version = 1; version <= 1500; ++version) {
            int tries = 0;
            while (::mkdir(lock.c_str(), 0700) != 0 && ++tries < 50000) ::usleep(200);
            const auto now = Json::parse(read_file(mcp()), nullptr, false);
            if (!now.is_object() || now.value("version", -1) != version - 1) ++lost;
            Json next = now.is_object() ? now : Json::object();
            next["version"] = version;
            write_file(mcp().string() + ".other", next.dump());
            ::rename((mcp().string() + ".other").c_str(), mcp().c_str());
            ::rmdir(lock.c_str());
            ::usleep(1000);
        }
        ::_exit(std::min(lost, 100));
    }
    for (int round = 0; round < 30; ++round) {
        auto done = run(round % 2 == 1);
        EXPECT_TRUE(done.has_value()) << done.error();
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "updates lost";
    EXPECT_EQ(parsed(mcp())["version"], 1500);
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
