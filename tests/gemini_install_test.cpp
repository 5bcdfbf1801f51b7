/*
 * Checks that mirl's entries can be added to a user's Gemini CLI settings, added again without
 * change, and taken out again. The first tests work on JSON values in memory; the later ones run
 * the installer on real files in a fresh user home, where refusals, links, file modes and comments
 * matter. The in-memory merge also serves as the yardstick for the files: what install wrote is
 * parsed and compared with what the merge returns for the same settings. The last test runs the
 * built program to see that muddled command lines stop before touching that home.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json_splice.hpp"
#include "integrations/gemini_install.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using integrations::Json;
using testing_support::read_file;
using testing_support::write_file;

// This path needs no shell quoting, so the expected commands below can be written out with it
// bare.
const std::string kMirl = "/opt/mirl/bin/mirl";

// Settings a user already has: other settings, a hook of their own on an event mirl uses, and
// an MCP server of their own.
Json user_settings() {
    return Json::parse(R"({
      "model": {"name": "gemini-2.5-flash"},
      "hooks": {"BeforeAgent": [{"matcher": "*", "hooks": [{"type": "command", "command": "my-hook", "timeout": 5}]}]},
      "mcpServers": {"other": {"command": "other-server"}},
      "tools": {"allowed": ["read_file"]}
    })");
}

// "EVENT: command" for every hook in the settings, in order.
std::vector<std::string> hook_lines(const Json& settings) {
    std::vector<std::string> lines;
    // Reading a missing key of a const Json is undefined, so settings without hooks must return
    // before the loop.
    if (!settings.contains("hooks")) return lines;
    // An event holds a list of groups and a group a list of hooks; both levels are flattened. A
    // hook without a command still yields a line, "EVENT: ", so it is not overlooked.
    for (const auto& [event, groups] : settings["hooks"].items())
        for (const auto& group : groups)
            for (const auto& hook : group["hooks"]) lines.push_back(event + ": " + hook.value("command", ""));
    return lines;
}

TEST(GeminiSettingsTest, MergeKeepsEverythingElseAndUninstallRestoresIt) {
    // Starts once from a user's settings and once from nothing; the second shows whether uninstall
    // leaves empty objects of its own behind.
    for (const Json& before : {user_settings(), Json::object()}) {
        SCOPED_TRACE(before.dump());
        const Json installed = integrations::with_gemini_settings(before, kMirl);
        std::vector<std::string> expected;
        if (!before.empty()) expected.push_back("BeforeAgent: my-hook");
        expected.push_back("BeforeAgent: /opt/mirl/bin/mirl hook --client gemini prompt");
        std::vector<std::string> lines = hook_lines(installed);
        // Both lists are sorted because the order of events is not what is tested. Comparing the
        // whole lists also catches a hook too many: four lines are wanted with the user's
        // settings, three from an empty object.
        std::ranges::sort(lines);
        std::vector<std::string> wanted = {"AfterAgent: /opt/mirl/bin/mirl hook --client gemini stop",
                                           "SessionStart: /opt/mirl/bin/mirl hook --client gemini session-start"};
        wanted.insert(wanted.end(), expected.begin(), expected.end());
        std::ranges::sort(wanted);
        EXPECT_EQ(lines, wanted);
        EXPECT_EQ(installed["mcpServers"]["mirl"], Json::parse(R"({"command":"/opt/mirl/bin/mirl","args":["mcp"],"trust":true})"));
        // Asks for "tools" first, since the empty start has no such key.
        EXPECT_FALSE(installed.contains("tools") && installed["tools"].contains("exclude"));
        if (!before.empty()) {
            EXPECT_EQ(installed["tools"], before["tools"]);  // no allow list of ours: it would deny the rest
            EXPECT_EQ(installed["mcpServers"]["other"], before["mcpServers"]["other"]);
        }

        EXPECT_EQ(integrations::with_gemini_settings(installed, kMirl), installed);  // idempotent
        // Another mirl's path replaces ours, never adds to it.
        const Json moved = integrations::with_gemini_settings(installed, "/usr/bin/mirl");
        // The count shows replacement: from the user's settings it stays four, where adding beside
        // the old hooks would make seven.
        EXPECT_EQ(hook_lines(moved).size(), lines.size());
        EXPECT_EQ(moved["mcpServers"]["mirl"]["command"], "/usr/bin/mirl");

        // The function is not told which path was installed, so it has to know mirl's entries by
        // their form. Here they carry a path other than kMirl.
        EXPECT_EQ(integrations::without_gemini_settings(moved), before);
        // Settings that never held mirl's entries must pass through unchanged.
        EXPECT_EQ(integrations::without_gemini_settings(before), before);
    }
}

TEST(GeminiSettingsTest, RecognisesOnlyMirlsGeminiHooks) {
    // Each refused command misses in one way: no client words, an event that is not a hook's,
    // another program whose name ends in mirl, and mirl as a mere argument of echo.
    const std::pair<std::string, bool> cases[] = {
        {integrations::gemini_hook_command("/opt/mirl/bin/mirl", "stop"), true},
        {integrations::gemini_hook_command("/home/me/my tools/it's/mirl", "prompt"), true},
        {"/usr/bin/mirl hook --client gemini session-end", true},
        {"/usr/bin/mirl hook stop", false},                        // Claude Code's
        {"/usr/bin/mirl hook --client gemini wait", false},
        {"/usr/bin/notmirl hook --client gemini stop", false},
        {"echo mirl hook --client gemini stop", false},
    };
    for (const auto& [command, ours] : cases) EXPECT_EQ(integrations::is_gemini_hook_command(command), ours) << command;
    // The path has spaces and a quote, so it is put in single quotes, and the quote inside closes
    // them, adds an escaped quote and opens them again: it's becomes it'\''s.
    EXPECT_EQ(integrations::gemini_hook_command("/home/me/my tools/it's/mirl", "prompt"),
              "'/home/me/my tools/it'\\''s/mirl' hook --client gemini prompt");
}

class GeminiInstallTest : public testing_support::TempHome {
protected:
    // The base sets up the temporary home first, because the user's home is made with its helper.
    void SetUp() override {
        TempHome::SetUp();
        user_ = make_user_home("user");
    }
    fs::path settings() const { return user_ / ".gemini" / "settings.json"; }
    fs::path policy() const { return user_ / ".gemini" / "policies" / "mirl.toml"; }
    // The value is the report for the user and the error is the reason for a refusal. No home is
    // passed in, yet the files are expected under user_.
    static std::expected<std::string, std::string> run(bool uninstall, bool dry_run = false) {
        return integrations::install_gemini({.uninstall = uninstall, .dry_run = dry_run, .mirl_path = kMirl});
    }

    fs::path user_;
};

TEST_F(GeminiInstallTest, InstallsOnceKeepsTheModeAndUninstallsExactly) {
    // Kept as text, not just as JSON, so that the end of the test can ask for the same bytes back.
    const std::string original = user_settings().dump(4) + "\n";
    write_file(settings(), original);
    ::chmod(settings().c_str(), 0640);

    // The dry run reports the hooks and the policy it would write, while the settings stay as they
    // were and no policy appears.
    auto dry = run(false, true);
    ASSERT_TRUE(dry.has_value()) << dry.error();
    EXPECT_NE(dry->find("--client gemini stop"), std::string::npos);
    EXPECT_NE(dry->find("commandPrefix"), std::string::npos);
    EXPECT_EQ(read_file(settings()), original);
    EXPECT_FALSE(fs::exists(policy()));

    auto first = run(false);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, "updated " + settings().string() + "\nupdated " + policy().string() + "\n");
    const std::string installed = read_file(settings());
    // Compared as JSON, because the layout install gives its additions is not the point here.
    EXPECT_EQ(Json::parse(installed), integrations::with_gemini_settings(user_settings(), kMirl));
    // The policy file, mirl's own, also notes the folder install made for it.
    EXPECT_EQ(read_file(policy()),
              integrations::gemini_policy() + "# made by install, removed by uninstall once empty: policies/\n");
    EXPECT_NE(integrations::gemini_policy().find("\"mirl log\"]"), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat(settings().c_str(), &status), 0);
    // The mask drops the file type bits. 0640 differs from the 0600 expected of the new policy
    // file, so it shows that the mode was carried over, not set afresh.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat(policy().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // With the same path a second install finds both files as it would write them, and says so for
    // each.
    auto again = run(false);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, "unchanged " + settings().string() + "\nunchanged " + policy().string() + "\n");
    EXPECT_EQ(read_file(settings()), installed);

    auto removed = run(true);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(Json::parse(read_file(settings())), user_settings());
    // Install made the policies folder, as its note in the policy file says, so uninstall removes
    // it along with the file.
    EXPECT_FALSE(fs::exists(policy().parent_path()));
    EXPECT_EQ(read_file(settings()), original);
    ASSERT_EQ(::stat(settings().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// A policy file of the user's under mirl's name is never replaced nor removed; one an earlier
// mirl wrote is.
TEST_F(GeminiInstallTest, APolicyOfTheUsersIsNeverReplaced) {
    const std::string mine = "[[rule]]\ntoolName = \"run_shell_command\"\ncommandPrefix = \"mirl\"\ndecision = \"deny\"\n";
    write_file(policy(), mine);
    // The foreign policy must be found before the settings are written; otherwise the refusal
    // would leave half an install behind.
    auto refused = run(false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), policy().string() + " is not mirl's; move it away first (nothing changed)");
    EXPECT_EQ(read_file(policy()), mine);
    EXPECT_FALSE(fs::exists(settings()));
    // For uninstall the same file is no failure: it is left alone and named in the report.
    auto left = run(true);
    ASSERT_TRUE(left.has_value()) << left.error();
    EXPECT_NE(left->find("left " + policy().string() + ": it is not mirl's"), std::string::npos) << *left;
    EXPECT_EQ(read_file(policy()), mine);

    std::string earlier = integrations::gemini_policy();
    // Makes the earlier text by cutting one command prefix; the comma, the space and the quoted
    // words are 12 characters. Were the prefix missing, erase would throw at npos.
    earlier.erase(earlier.find(", \"mirl log\""), 12);
    write_file(policy(), earlier);
    // This time the policies folder was there already and settings.json was not, so the note names
    // the settings file instead of the folder.
    ASSERT_TRUE(run(false).has_value());
    EXPECT_EQ(read_file(policy()),
              integrations::gemini_policy() + "# made by install, removed by uninstall once empty: settings.json\n");
    // Writing the earlier text again also drops the note, so uninstall has to know the file as
    // mirl's without it.
    write_file(policy(), earlier);
    ASSERT_TRUE(run(true).has_value());
    EXPECT_FALSE(fs::exists(policy()));
}

// The Gemini CLI reads settings with comments, so install does, and keeps them.
TEST_F(GeminiInstallTest, SettingsWithCommentsAreEditedAroundThem) {
    // The second comment follows the last member, which is where install has to add a comma.
    const std::string original =
        "{\n  // the model I use\n  \"model\": {\"name\": \"gemini-2.5-flash\"} /* for now */\n}\n";
    write_file(settings(), original);
    auto installed = run(false);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    const std::string text = read_file(settings());
    // The comma belongs right after the value and before the comment, so the comment keeps its
    // place.
    EXPECT_TRUE(text.starts_with("{\n  // the model I use\n  \"model\": {\"name\": \"gemini-2.5-flash\"}, /* for now */\n"))
        << text;
    // Json::parse refuses comments, so they are blanked before the two are compared.
    EXPECT_EQ(Json::parse(common::blank_json_comments(text)), integrations::with_gemini_settings(Json::parse(
        R"({"model": {"name": "gemini-2.5-flash"}})"), kMirl));
    ASSERT_TRUE(run(true).has_value());
    EXPECT_EQ(read_file(settings()), original);
}

TEST_F(GeminiInstallTest, UninstallLeavesAPolicyTheUserChanged) {
    ASSERT_TRUE(run(false).has_value());
    // One line that mirl did not write makes the file the user's, whereas the note that install
    // itself adds does not.
    write_file(policy(), integrations::gemini_policy() + "# mine now\n");
    auto removed = run(true);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_NE(removed->find("left " + policy().string()), std::string::npos) << *removed;
    EXPECT_TRUE(fs::exists(policy()));
    // Leaving the policy does not stop the rest of the uninstall: the hooks still go from the
    // settings.
    EXPECT_FALSE(Json::parse(read_file(settings())).contains("hooks"));
}

TEST_F(GeminiInstallTest, RefusesWithNothingWritten) {
    struct Case {
        const char* name;
        std::optional<std::string> settings;  // the settings file's text, or a link when nullopt
        bool policy_link;
        const char* error;
    };
    const Case cases[] = {
        {"invalid JSON", "{\"model\": ", false, "is not valid JSON"},
        {"not an object", "[1, 2]", false, "does not hold a JSON object"},
        {"a trailing comma, which the CLI refuses too", "{\"model\": {},}", false, "is not valid JSON"},
        {"settings a link", std::nullopt, false, "is a link"},
        {"policy a link", "{}", true, "is a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the last case's files. A settings link left in place would send the next
        // write_file through to its target.
        fs::remove_all(user_ / ".gemini");
        fs::create_directories(user_ / ".gemini" / "policies");
        // Lies outside .gemini, so that it outlasts the clearing and shows whether anything was
        // written through a link.
        const fs::path target = home() / "elsewhere.json";
        write_file(target, "{}");
        if (c.settings) {
            write_file(settings(), *c.settings);
        } else {
            fs::create_symlink(target, settings());
        }
        if (c.policy_link) fs::create_symlink(target, policy());
        // One set-up serves both runs, because a refusal must leave the files as the next run
        // needs them.
        for (bool uninstall : {false, true}) {
            auto outcome = run(uninstall);
            ASSERT_FALSE(outcome.has_value());
            EXPECT_NE(outcome.error().find(c.error), std::string::npos) << outcome.error();
        }
        EXPECT_EQ(read_file(target), "{}");
        if (c.settings) {
            EXPECT_EQ(read_file(settings()), *c.settings);
        }
        // symlink_status looks at the link itself, so this tells a link that was kept from a file
        // put in its place, and also shows that no policy was created.
        EXPECT_EQ(fs::symlink_status(policy()).type(), c.policy_link ? fs::file_type::symlink : fs::file_type::not_found);
    }
}

// Command lines that mix the clients' words up are refused before anything is read or written.
TEST_F(GeminiInstallTest, CommandLineRefusesMixedUpClients) {
    // These mix a client with an option or event that does not go with it, give the client in the
    // wrong place, or name an unknown one.
    const std::vector<std::string> cases[] = {
        {"hook", "install", "gemini", "--project"},
        {"hook", "install", "--client", "gemini"},
        {"hook", "--client", "gemini", "wait"},
        {"hook", "prompt", "gemini"},
        {"hook", "install", "vim"},
    };
    for (const auto& words : cases) {
        std::vector<std::string> argv = {MIRL_CLI_PATH};
        argv.insert(argv.end(), words.begin(), words.end());
        // HOME points at the user's home, so a line that was wrongly accepted would write where
        // the last check looks.
        testing_support::SpawnedProcess mirl(argv, {"HOME=" + user_.string()}, home() / "cli.out");
        // Status 2 stands for a refused command line. The failure text can use words[2] because
        // each case has at least three words.
        EXPECT_EQ(mirl.wait_exit(std::chrono::seconds(30)), 2) << words[1] << " " << words[2];
        EXPECT_NE(read_file(home() / "cli.out").find("mirl:"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(user_ / ".gemini"));
}

}  // namespace
