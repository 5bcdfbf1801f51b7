// mirl's block in Codex's config.toml: edited as text, so that everything else stays byte for
// byte; the trust entries keyed and hashed as Codex does (the hash below is the one
// `codex app-server` reported for this command).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "integrations/codex_install.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using integrations::codex_config_with_mirl;
using integrations::codex_config_without_mirl;

const std::string kMirl = "/usr/bin/mirl";
const std::string kConfig = "/home/u/.codex/config.toml";

TEST(CodexInstall, TrustHashIsTheOneCodexComputes) {
    EXPECT_EQ(integrations::codex_hook_trust_hash("session_start", integrations::codex_hook_command(kMirl, "session-start"), 30),
              "sha256:b2076c9fe896e3e08651ba949fe56bd7ad1d976e194d009bd2af4e03a540a969");
    EXPECT_EQ(integrations::codex_hook_command("/opt/my tools/mirl", "stop"), "'/opt/my tools/mirl' hook --client codex stop");
}

struct ConfigCase {
    const char* name;
    std::string text;
    // The trust keys' group indices, as "event:index" in the block.
    std::vector<std::string> keys;
};

// Install keeps the user's text before and after the block, keys the trust by where the hooks
// stand among the user's own, changes nothing when run again, and uninstall gives back the
// file as it was.
TEST(CodexInstall, BlockIsAddedInPlaceAndTakenOutExactly) {
    const ConfigCase cases[] = {
        {"empty file", "", {"session_start:0", "user_prompt_submit:0", "stop:0"}},
        {"settings and comments",
         "# my settings\nmodel = \"o9\"   # the best\n\n[model_providers.x]\nname = \"x\"\nbase_url = \"http://h/v1\"\n",
         {"session_start:0", "user_prompt_submit:0", "stop:0"}},
        {"user's own hooks shift the indices",
         "[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"notify-send done\"\n"
         "[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"say done\"\n"
         "[hooks.state.\"/home/u/.codex/config.toml:stop:0:0\"]\ntrusted_hash = \"sha256:00\"\n",
         {"session_start:0", "user_prompt_submit:0", "stop:2"}},
        {"no final line feed", "model = \"o9\"", {"session_start:0", "user_prompt_submit:0", "stop:0"}},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto installed = codex_config_with_mirl(c.text, kMirl, kConfig);
        ASSERT_TRUE(installed) << installed.error();
        std::string user = c.text;
        if (!user.empty() && !user.ends_with('\n')) user += '\n';
        EXPECT_TRUE(installed->starts_with(user));
        for (const std::string& key : c.keys)
            EXPECT_NE(installed->find("[hooks.state.'" + kConfig + ":" + key + ":0']"), std::string::npos) << *installed;
        EXPECT_NE(installed->find("env_vars = [\"MIRL\", \"VESK_HOME\"]"), std::string::npos);

        auto again = codex_config_with_mirl(*installed, kMirl, kConfig);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *installed);

        auto removed = codex_config_without_mirl(*installed);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(*removed, user);
        EXPECT_EQ(codex_config_without_mirl(user).value_or("?"), user);
    }
}

// Codex writes to the file too: a table it put after the block or inside it stays where it
// is, and a user's own hook added after the install moves the trust keys on reinstall.
TEST(CodexInstall, WhatOthersWroteAroundTheBlockStays) {
    const std::string user = "model = \"o9\"\n";
    auto installed = codex_config_with_mirl(user, kMirl, kConfig);
    ASSERT_TRUE(installed);
    const std::string inside_end = std::string(integrations::kCodexBlockEnd) + "\n";
    std::string edited = *installed;
    edited.insert(edited.find(inside_end), "[tui]\nscreen_reader_detection_done = true\n");
    edited += "[projects.\"/p\"]\ntrust_level = \"trusted\"\n";

    auto removed = codex_config_without_mirl(edited);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, user + "[tui]\nscreen_reader_detection_done = true\n[projects.\"/p\"]\ntrust_level = \"trusted\"\n");

    auto reinstalled = codex_config_with_mirl(edited, kMirl, kConfig);
    ASSERT_TRUE(reinstalled) << reinstalled.error();
    EXPECT_NE(reinstalled->find("[tui]\nscreen_reader_detection_done = true\n"), std::string::npos);
    EXPECT_EQ(codex_config_without_mirl(*reinstalled).value_or("?"), *removed);

    // Another mirl path replaces the block where it stands.
    auto moved = codex_config_with_mirl(*installed, "/opt/mirl", kConfig);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->find("/usr/bin/mirl"), std::string::npos);
    EXPECT_NE(moved->find("'/opt/mirl hook --client codex stop'"), std::string::npos);

    // A user's Stop hook placed before the block after it was written.
    std::string with_hook = "[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"x\"\n" + *installed;
    auto rekeyed = codex_config_with_mirl(with_hook, kMirl, kConfig);
    ASSERT_TRUE(rekeyed);
    EXPECT_NE(rekeyed->find(":stop:1:0']"), std::string::npos);
    EXPECT_EQ(rekeyed->find(":stop:0:0']"), std::string::npos);
}

// When the person trusts a hook of their own, Codex's config writer puts every trust entry
// together, the new one after mirl's inside the block, and quotes the keys its own way (the
// layout below is what `codex app-server` config/batchWrite wrote). Only mirl's entries, for
// mirl's hooks with mirl's hashes, belong to the block.
TEST(CodexInstall, TrustEntriesCodexGathersIntoTheBlockStay) {
    const std::string user = "[[hooks.Stop]]\n[[hooks.Stop.hooks]]\ntype = \"command\"\ncommand = \"true\"\n";
    auto installed = codex_config_with_mirl(user, kMirl, kConfig);
    ASSERT_TRUE(installed);
    const std::string own = "[hooks.state.\"" + kConfig + ":stop:0:0\"]\ntrusted_hash = \"sha256:2ba34c\"\n";
    // An entry for a hook that is gone, keyed as mirl's are but with a hash that is not mirl's.
    const std::string stale = "[hooks.state.\"" + kConfig + ":session_start:1:0\"]\ntrusted_hash = \"sha256:00\"\n";
    std::string codex = *installed;
    const std::size_t first = codex.find("[hooks.state.'");
    codex.insert(first, "\n[hooks.state]\n");
    for (std::size_t at = codex.find("[hooks.state.'"); at != std::string::npos; at = codex.find("[hooks.state.'", at)) {
        codex[at + 13] = '"';
        codex[codex.find("']", at)] = '"';
    }
    codex.insert(codex.find("[mcp_servers.mirl]"), "\n" + own + stale);

    auto removed = codex_config_without_mirl(codex);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, user + "[hooks.state]\n" + own + stale);

    auto again = codex_config_with_mirl(codex, kMirl, kConfig);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *installed + "[hooks.state]\n" + own + stale);
    EXPECT_EQ(codex_config_without_mirl(*again).value_or("?"), *removed);
}

TEST(CodexInstall, RefusesWhatItCannotMergeSafely) {
    const std::pair<const char*, std::string> cases[] = {
        {"not TOML", "model = \n"},
        {"a server named mirl of the user's", "[mcp_servers.mirl]\ncommand = \"other\"\n"},
        {"hooks as an inline table", "hooks = { Stop = [] }\n"},
        {"a block without its end", std::string(integrations::kCodexBlockBegin) + "\n[mcp_servers.mirl]\ncommand = \"m\"\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(codex_config_with_mirl(text, kMirl, kConfig));
    }
    EXPECT_FALSE(codex_config_without_mirl("model = \n"));
}

class CodexInstallFile : public testing_support::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        codex_home_ = home() / "codex";
        fs::create_directories(codex_home_);
        ::setenv("CODEX_HOME", codex_home_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CODEX_HOME");
        TempHome::TearDown();
    }
    fs::path config() const { return codex_home_ / "config.toml"; }
    fs::path codex_home_;
};

TEST_F(CodexInstallFile, WritesAtomicallyKeepingModeAndRefusesLinksAndOddFiles) {
    testing_support::write_file(config(), "model = \"o9\"\n");
    ::chmod(config().c_str(), 0640);
    // Codex rewrites the file itself: the replacement keeps its owner too.
    const bool other_owner = ::geteuid() == 0 && ::chown(config().c_str(), 12345, 12346) == 0;
    auto dry = integrations::install_codex({.uninstall = false, .dry_run = true, .mirl_path = kMirl});
    ASSERT_TRUE(dry) << dry.error();
    EXPECT_NE(dry->find("[mcp_servers.mirl]"), std::string::npos);
    EXPECT_EQ(testing_support::read_file(config()), "model = \"o9\"\n");

    ASSERT_TRUE(integrations::install_codex({.uninstall = false, .dry_run = false, .mirl_path = kMirl}));
    struct stat status {};
    ASSERT_EQ(::stat(config().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    if (other_owner) {
        EXPECT_EQ(std::pair(status.st_uid, status.st_gid), std::pair(12345u, 12346u));
    }
    EXPECT_NE(testing_support::read_file(config()).find(config().string() + ":stop:0:0"), std::string::npos);
    const fs::path rules = codex_home_ / "rules" / "mirl.rules";
    EXPECT_NE(testing_support::read_file(rules).find("prefix_rule(pattern=[\"mirl\", \"send\"], decision=\"allow\")"),
              std::string::npos);
    EXPECT_EQ(integrations::install_codex({.uninstall = false, .dry_run = false, .mirl_path = kMirl}).value_or(""),
              "unchanged " + config().string() + "\nunchanged " + rules.string() + "\n");
    ASSERT_TRUE(integrations::install_codex({.uninstall = true, .dry_run = false, .mirl_path = kMirl}));
    EXPECT_EQ(testing_support::read_file(config()), "model = \"o9\"\n");
    EXPECT_FALSE(fs::exists(rules));

    // A rules file of that name that is not mirl's is refused, and nothing is written.
    testing_support::write_file(rules, "prefix_rule(pattern=[\"rm\"], decision=\"forbidden\")\n");
    EXPECT_FALSE(integrations::install_codex({.uninstall = false, .dry_run = false, .mirl_path = kMirl}));
    EXPECT_EQ(testing_support::read_file(config()), "model = \"o9\"\n");
    fs::remove(rules);

    const std::string bad = "model = \n";
    testing_support::write_file(config(), bad);
    EXPECT_FALSE(integrations::install_codex({.uninstall = false, .dry_run = false, .mirl_path = kMirl}));
    EXPECT_EQ(testing_support::read_file(config()), bad);

    fs::remove(config());
    testing_support::write_file(home() / "elsewhere.toml", "model = \"o9\"\n");
    fs::create_symlink(home() / "elsewhere.toml", config());
    EXPECT_FALSE(integrations::install_codex({.uninstall = false, .dry_run = false, .mirl_path = kMirl}));
    EXPECT_TRUE(fs::is_symlink(config()));
    EXPECT_EQ(testing_support::read_file(home() / "elsewhere.toml"), "model = \"o9\"\n");

    fs::remove(config());
    fs::create_directory(config());
    EXPECT_FALSE(integrations::install_codex({.uninstall = false, .dry_run = false, .mirl_path = kMirl}));
}

}  // namespace
