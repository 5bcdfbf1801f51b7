// Install then uninstall, with no client run between, gives the user's home back as it was:
// every file byte for byte (indentation, comments, final newline), and no file or folder that
// install made, while a folder the user had, empty or not, stays.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "integrations/codex_install.hpp"
#include "integrations/gemini_install.hpp"
#include "integrations/hook_install.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

const std::string kMirl = "/opt/mirl/bin/mirl";

// Every file and folder below `root`: its relative path ("DIR/" for a folder) and content.
std::map<std::string, std::string> tree(const fs::path& root) {
    // The map sorts by name, so two snapshots compare equal whatever order the directory iterator
    // delivers. The trailing slash keeps a folder apart from a file of the same name.
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        if (entry.is_directory()) {
            found[name + "/"] = "";
        } else {
            found[name] = read_file(entry.path());
        }
    }
    return found;
}

enum class Client { Claude, Codex, Gemini };

// Both directions go through here with the same binary path and with dry_run off, so files are
// really written. The result is the installer's own: a message on success, an error text
// otherwise.
std::expected<std::string, std::string> run(Client client, bool uninstall) {
    switch (client) {
        case Client::Claude:
            return integrations::install_hooks({.uninstall = uninstall, .project = false, .dry_run = false, .mirl_path = kMirl});
        case Client::Codex:
            return integrations::install_codex({.uninstall = uninstall, .dry_run = false, .mirl_path = kMirl});
        case Client::Gemini:
            return integrations::install_gemini({.uninstall = uninstall, .dry_run = false, .mirl_path = kMirl});
    }
    // The cases return for each enumerator, but an enum class can hold other values, so the end of
    // the function needs a result too.
    return std::unexpected("no such client");
}

struct RoundTrip {
    const char* name;
    Client client;
    // The content beside a folder's name is ignored.
    std::vector<std::pair<std::string, std::string>> files;  // below HOME; a name ending in '/' is a folder
};

class InstallRoundTrip : public testing_support::TempHome {
protected:
    // Codex's folder is then ~/.codex.
    void SetUp() override {
        TempHome::SetUp();
        ::unsetenv("CODEX_HOME");
    }
};

TEST_F(InstallRoundTrip, UninstallGivesBackWhatInstallFound) {
    // Each client starts once with nothing there, so all that install makes must go again. The
    // other cases hold what is easily lost: a missing final newline, comments, unusual
    // indentation, and folders or a config.toml that are empty yet the user's, and so must not be
    // removed as leftovers.
    const RoundTrip cases[] = {
        {"Claude Code, nothing there", Client::Claude, {}},
        {"Claude Code, the CLI's files as it writes them",
         Client::Claude,
         {{".claude.json", "{\n  \"numStartups\": 3,\n  \"projects\": {\n    \"/p\": {}\n  }\n}"},
          {".claude/settings.json", "{\n    \"model\": \"opus\",\n    \"permissions\": {\n        \"allow\": [\n"
                                    "            \"Bash(ls)\"\n        ]\n    }\n}"}}},
        {"Claude Code, an empty folder of the user's", Client::Claude, {{".claude/", ""}}},
        {"Codex, nothing there", Client::Codex, {}},
        {"Codex, a config of the user's",
         Client::Codex,
         {{".codex/config.toml", "model = \"o9\"  # mine\n\n[projects.\"/p\"]\ntrust_level = \"trusted\"\n"}}},
        {"Codex, empty folders of the user's", Client::Codex, {{".codex/rules/", ""}, {".codex/config.toml", ""}}},
        {"Gemini CLI, nothing there", Client::Gemini, {}},
        {"Gemini CLI, settings with comments and four-space indents",
         Client::Gemini,
         {{".gemini/settings.json",
           "// mine\n{\n    \"model\": {\"name\": \"gemini-2.5-flash\"}, /* fast */\n    \"hooks\": {\n"
           "        \"BeforeAgent\": [\n            {\"hooks\": [{\"type\": \"command\", \"command\": \"my-hook\"}]}\n"
           "        ]\n    },\n    \"mcpServers\": {\n        \"other\": {\"command\": \"x\"}\n    }\n}"}}},
        {"Gemini CLI, an empty policies folder of the user's", Client::Gemini, {{".gemini/policies/", ""}}},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        // The index comes from the address of c, which works only because c is a reference into
        // the array; a copy would give a meaningless difference. The first case gets "user-0", the
        // next "user-1", so nothing left by one case appears in another's snapshot.
        const fs::path user = make_user_home(std::string("user-") + std::to_string(&c - cases));
        for (const auto& [name, content] : c.files) {
            if (name.ends_with('/')) {
                fs::create_directories(user / name);
            } else {
                write_file(user / name, content);
            }
        }
        // Taken after the case's files are written, so the parent folders made for them count as
        // the user's and must survive the uninstall.
        const auto before = tree(user);
        auto installed = run(c.client, false);
        ASSERT_TRUE(installed) << installed.error();
        // Without this check, an install that did nothing would pass the round trip.
        ASSERT_NE(tree(user), before);
        auto removed = run(c.client, true);
        ASSERT_TRUE(removed) << removed.error();
        // Compares names and contents only, not modes or times. The uninstall's message is printed
        // on a mismatch to show what it claims to have done.
        EXPECT_EQ(tree(user), before) << *removed;
    }
}

}  // namespace
