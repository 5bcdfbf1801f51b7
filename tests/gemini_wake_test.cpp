// The idle wake of Gemini CLI sessions, short of the real CLI: what `hook install gemini --wake`
// sets and gives back, what the hooks tell the model about the wait, the first turn the
// wrapper gives a new session, and `mirl wait` itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/gemini_install.hpp"
#include "integrations/gemini_wake.hpp"
#include "mirl/wait.hpp"
#include "support/client_session.hpp"
#include "support/hook_home.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using integrations::Json;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::SpawnedProcess;
using testing_support::write_file;

// The built program itself, since the tests below run it; the install tests make do with a made-up
// path.
const std::string kMirl = MIRL_CLI_PATH;

// Follows the keys down and gives the value found, or null when a key is missing or a step is not
// an object. Comparing with Json() therefore asks whether a setting is absent; a stored null would
// look the same.
Json at(const Json& settings, const std::vector<std::string>& path) {
    const Json* value = &settings;
    for (const std::string& key : path) {
        // Indexing a const Json with a missing key is undefined, so the key is looked for before
        // the step is taken.
        if (!value->is_object() || !value->contains(key)) return Json();
        value = &(*value)[key];
    }
    return *value;
}

TEST(GeminiWakeSettingsTest, SetsBothSettingsAndGivesBackWhatWasThere) {
    struct Case {
        const char* name;
        const char* before;
        const char* behaviour;  // what install leaves it at
    };
    // Among the hand-back values, "inject" stays as it is, while "silent" and a missing value
    // become "notify". The empty objects are there because giving back must keep the user's own
    // empty objects and drop those install made.
    const Case cases[] = {
        {"nothing", "{}", "notify"},
        {"objects of the user's", R"({"experimental": {"worktrees": true}, "tools": {"shell": {"x": 1}, "y": 2}})", "notify"},
        {"empty objects", R"({"experimental": {}, "tools": {"shell": {}}})", "notify"},
        {"silent hand-back", R"({"tools": {"shell": {"backgroundCompletionBehavior": "silent"}}})", "notify"},
        {"inject kept", R"({"tools": {"shell": {"backgroundCompletionBehavior": "inject"}}})", "inject"},
        {"steering on already", R"({"experimental": {"modelSteering": true}, "model": {"name": "m"}})", "notify"},
        {"steering off", R"({"experimental": {"modelSteering": false}})", "notify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json before = Json::parse(c.before);
        // No record is passed, as on a first install, so what is in the settings counts as the
        // user's own.
        const auto installed = integrations::with_gemini_wake(before, std::nullopt);
        EXPECT_EQ(at(installed.settings, {"experimental", "modelSteering"}), true);
        EXPECT_EQ(at(installed.settings, {"tools", "shell", "backgroundCompletionBehavior"}), c.behaviour);
        // Again, with the record of the first: nothing changes, and the record still knows the
        // user's own values.
        const auto record = integrations::parse_wake_record(integrations::wake_record_text(installed.record));
        // The record goes through its text form first, as it would through the file between two
        // installs.
        ASSERT_TRUE(record.has_value());
        // The settings now hold mirl's values. Without the record, the second run would take
        // "notify" for the user's choice and the "silent" of the fourth case would be lost.
        const auto again = integrations::with_gemini_wake(installed.settings, record);
        EXPECT_EQ(again.settings, installed.settings);
        EXPECT_EQ(again.record, installed.record);
        // Given back in the same order, so that the text comes back the same.
        EXPECT_EQ(integrations::dump(integrations::without_gemini_wake(again.settings, again.record)),
                  integrations::dump(before));
    }
}

TEST(GeminiWakeSettingsTest, GivingBackLeavesWhatTheUserChangedSince) {
    const Json before = Json::parse(R"({"tools": {"shell": {"backgroundCompletionBehavior": "silent"}}})");
    // Not const, because the test next changes these settings as a user would.
    auto installed = integrations::with_gemini_wake(before, std::nullopt);
    // Install set this to true. A value that differs from the one install set counts as the user's
    // and must survive.
    installed.settings["experimental"]["modelSteering"] = false;
    // The settings had no "experimental" before, so install made the object. The user's new key in
    // it must keep the object from being removed.
    installed.settings["experimental"]["worktrees"] = true;
    const Json after = integrations::without_gemini_wake(installed.settings, installed.record);
    EXPECT_EQ(at(after, {"experimental", "modelSteering"}), false);
    EXPECT_EQ(at(after, {"experimental", "worktrees"}), true);
    // This one still has the value install gave it, so the recorded "silent" comes back.
    EXPECT_EQ(at(after, {"tools", "shell", "backgroundCompletionBehavior"}), "silent");
    // Valid JSON is not enough for a record: an array gives none, and neither does a missing
    // file's nullopt.
    EXPECT_FALSE(integrations::parse_wake_record(std::string("[]")).has_value());
    EXPECT_FALSE(integrations::parse_wake_record(std::nullopt).has_value());
}

// Works on the settings, the wake policy and the record of the user's own values, all under one
// fresh .gemini folder.
class GeminiWakeInstallTest : public testing_support::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        user_ = make_user_home("user");
    }
    fs::path gemini() const { return user_ / ".gemini"; }
    fs::path settings() const { return gemini() / "settings.json"; }
    fs::path wake_policy() const { return gemini() / "policies" / integrations::kGeminiWakePolicyName; }
    fs::path record() const { return gemini() / integrations::kGeminiWakeRecordName; }
    // For installs and uninstalls that must succeed; a test that expects a refusal calls
    // install_gemini itself.
    std::string install(bool wake, bool uninstall = false) {
        auto report = integrations::install_gemini(
            {.uninstall = uninstall, .dry_run = false, .mirl_path = "/opt/mirl/bin/mirl", .wake = wake});
        // The text after << is evaluated just when the check fails, so error() is not read from a
        // successful result. The test then goes on with an empty report.
        EXPECT_TRUE(report.has_value()) << report.error();
        return report.value_or("");
    }

    fs::path user_;
};

// Install with the wake, then without it, then with it again and uninstall: each step's file
// is the one it would be had the wake never been there.
TEST_F(GeminiWakeInstallTest, TheWakeComesAndGoesByTheChoice) {
    const std::string original =
        integrations::dump(Json::parse(R"({"model": {"name": "gemini-2.5-flash"}, "experimental": {"worktrees": true},
                                           "tools": {"shell": {"backgroundCompletionBehavior": "silent"}}})"));
    // The user's settings hold a neighbour of one wake setting and another value for the other, so
    // both a kept key and a restored value can be seen.
    write_file(settings(), original);

    const std::string plain_report = install(false);
    EXPECT_EQ(plain_report.find("wake"), std::string::npos) << plain_report;
    // Kept as text: switching the wake off later has to come back to exactly these bytes, with the
    // hooks still installed.
    const std::string plain = read_file(settings());
    EXPECT_FALSE(fs::exists(wake_policy()));
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(at(Json::parse(plain), {"experimental", "modelSteering"}), Json());
    EXPECT_TRUE(!integrations::gemini_wake_installed());

    // Adds the wake on top of a plain install, so the settings already hold mirl's hooks when the
    // record is made.
    const std::string woken = install(true);
    EXPECT_NE(woken.find("updated " + wake_policy().string()), std::string::npos) << woken;
    EXPECT_NE(woken.find("Enter while the agent works"), std::string::npos) << woken;
    EXPECT_NE(woken.find("Tab queues"), std::string::npos) << woken;
    const Json with_wake = Json::parse(read_file(settings()));
    EXPECT_EQ(at(with_wake, {"experimental", "modelSteering"}), true);
    EXPECT_EQ(at(with_wake, {"experimental", "worktrees"}), true);
    // The user's "silent" is replaced while the wake is on; from now on the record alone still
    // knows it.
    EXPECT_EQ(at(with_wake, {"tools", "shell", "backgroundCompletionBehavior"}), "notify");
    EXPECT_EQ(read_file(wake_policy()), integrations::gemini_wake_policy());
    EXPECT_NE(read_file(wake_policy()).find("commandPrefix = [\"mirl wait\"]"), std::string::npos);
    EXPECT_TRUE(integrations::gemini_wake_installed());
    // The record is readable and writable by its owner and nobody else.
    EXPECT_EQ((fs::status(record()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    // Repeating the choice must not rewrite the settings, nor take mirl's own values into the
    // record.
    const std::string again = install(true);
    EXPECT_NE(again.find("unchanged " + settings().string()), std::string::npos) << again;

    // Installing without the wake is how it is switched off: the policy and the record go and the
    // user's values return, while the plain hooks stay.
    const std::string off = install(false);
    EXPECT_NE(off.find("removed " + wake_policy().string()), std::string::npos) << off;
    EXPECT_NE(off.find("the wake is off"), std::string::npos) << off;
    EXPECT_EQ(read_file(settings()), plain);
    EXPECT_FALSE(fs::exists(record()));

    // Now uninstalls straight from the wake, with no step that switches it off first, so one run
    // has to undo both the wake and the hooks.
    install(true);
    install(false, true);
    EXPECT_EQ(read_file(settings()), original);
    EXPECT_FALSE(fs::exists(wake_policy()));
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(GeminiWakeInstallTest, UninstallLeavesAWakePolicyTheUserChanged) {
    install(true);
    // A single added line makes the policy the user's. The record is mirl's own all the same and
    // still goes.
    write_file(wake_policy(), integrations::gemini_wake_policy() + "# mine now\n");
    const std::string removed = install(false, true);
    EXPECT_NE(removed.find("left " + wake_policy().string()), std::string::npos) << removed;
    EXPECT_TRUE(fs::exists(wake_policy()));
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_FALSE(fs::exists(settings())) << "install made it, and nothing but mirl's was in it";
}

TEST_F(GeminiWakeInstallTest, ARecordThatIsNotOursRefusesTheWake) {
    write_file(settings(), "{}\n");
    // Valid JSON of the wrong shape, so this tests what the file holds and not whether it can be
    // parsed.
    write_file(record(), "[\"mine\"]\n");
    auto refused = integrations::install_gemini({.uninstall = false, .dry_run = false, .mirl_path = "/m/mirl", .wake = true});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("not a record of mirl's"), std::string::npos) << refused.error();
    // The refusal has to come before any write; the settings keep even their newline and no wake
    // policy appears.
    EXPECT_EQ(read_file(settings()), "{}\n");
    EXPECT_FALSE(fs::exists(wake_policy()));
    install(false, true);  // and uninstall leaves it
    EXPECT_EQ(read_file(record()), "[\"mine\"]\n");
}

TEST_F(GeminiWakeInstallTest, CommandLineTakesWakeOnlyWithInstallGemini) {
    // The dry run stays last because all runs share one output file, and the check after the loop
    // looks for the dry run's text.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"hook", "install", "--wake"}, 2},
        {{"hook", "install", "codex", "--wake"}, 2},
        {{"hook", "uninstall", "gemini", "--wake"}, 2},
        {{"hook", "--client", "gemini", "prompt", "--wake"}, 2},
        {{"hook", "install", "gemini", "--wake", "--dry-run"}, 0},
    };
    for (const auto& [words, status] : cases) {
        std::vector<std::string> argv = {kMirl};
        argv.insert(argv.end(), words.begin(), words.end());
        // Runs with the user's home as HOME, so that an install that went ahead would show up in
        // settings().
        SpawnedProcess mirl(argv, {"HOME=" + user_.string()}, home() / "cli.out");
        EXPECT_EQ(mirl.wait_exit(std::chrono::seconds(30)), status) << words[1] << " " << words.back();
    }
    EXPECT_NE(read_file(home() / "cli.out").find("mirl-wake.toml"), std::string::npos);  // the dry run's
    // Neither the refused lines nor the dry run may have created the settings file.
    EXPECT_FALSE(fs::exists(settings()));
}

TEST(GeminiFirstTurnTest, OnlyASessionWithoutAPromptOfItsOwnGetsOne) {
    // The program is known by the last part of its path and must be the first word, so "node
    // gemini" does not count. The value after an option such as -m must not be taken for a query,
    // whereas a bare word like "fix the bug" is one. The empty command checks that no first word
    // is assumed.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"gemini"}, true},
        {{"/usr/local/bin/gemini", "--yolo", "-m", "gemini-2.5-pro"}, true},
        {{"gemini", "--model=gemini-2.5-pro", "--include-directories", "src"}, true},
        {{"gemini", "fix the bug"}, false},  // a positional query is its first prompt
        {{"gemini", "-i", "hello"}, false},
        {{"gemini", "--prompt-interactive=hello"}, false},
        {{"gemini", "-p", "hello"}, false},
        {{"gemini", "mcp", "list"}, false},
        {{"gemini", "--version"}, false},
        {{"gemini", "--acp"}, false},
        {{"node", "gemini"}, false},
        {{"codex"}, false},
        {{}, false},
    };
    for (const auto& [command, interactive] : cases) {
        // Joins the words so that a failure shows which command was judged wrongly.
        std::string line;
        for (const auto& word : command) line += word + " ";
        EXPECT_EQ(integrations::is_interactive_gemini(command), interactive) << line;
    }
    // The prompt goes right behind the program's name, ahead of the user's options, which keep
    // their order.
    const auto turned = integrations::with_gemini_first_turn({"gemini", "-m", "x"});
    EXPECT_EQ(turned, (std::vector<std::string>{"gemini", "-i", integrations::gemini_first_turn_prompt(), "-m", "x"}));
    // The result now holds -i, which marks a session that has its own prompt, so a second pass
    // would add nothing.
    EXPECT_FALSE(integrations::is_interactive_gemini(turned));  // never twice
}

// What the hooks tell the model of the wait: nothing without the wake; with it, the start
// says to start it, and a turn is reminded only while no wait listens.
class GeminiWakeHookTest : public testing_support::HookHome {
protected:
    // Checks on each call that the hook succeeded without an error line. Output that is not JSON
    // makes parse throw, which fails the test.
    nlohmann::json hook(const std::string& event, const std::string& input) {
        const auto run = run_hook("--client gemini", event, input, {"MIRL=alice"}, "");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        return nlohmann::json::parse(run.out);
    }
};

// Gives what the model would read: the reason of a block, else the additional context. An empty
// object gives "", in which a search finds nothing.
std::string model_text(const nlohmann::json& output) {
    if (output.contains("reason")) return output["reason"];
    if (output.contains("hookSpecificOutput")) return output["hookSpecificOutput"]["additionalContext"];
    return "";
}

TEST_F(GeminiWakeHookTest, TheModelIsToldToKeepAWaitRunning) {
    // The hooks look for the wake record in the user's home, so the test makes one it controls.
    const fs::path user = make_user_home("user");
    // This phrase is searched for in full, since it is the instruction itself and not just a
    // mention of the command.
    const std::string wait = "`mirl wait` in the background";
    // Without the wake nothing is said of it.
    EXPECT_EQ(model_text(hook("session-start", "{}")).find(wait), std::string::npos);
    EXPECT_EQ(hook("prompt", "{}"), nlohmann::json::object());

    // Writes the record alone, with no install, no settings and no policy: its presence is what
    // makes the hooks speak of the wait. Its empty lists are enough.
    write_file(user / ".gemini" / integrations::kGeminiWakeRecordName, "{\"settings\": [], \"created\": []}");
    EXPECT_NE(model_text(hook("session-start", "{}")).find(wait), std::string::npos);
    // No wait listens: a prompt is reminded, with or without messages; a stop is kept going
    // only for messages.
    EXPECT_NE(model_text(hook("prompt", "{}")).find(wait), std::string::npos);
    // Blocking a stop just to give the reminder would keep an agent with no messages from
    // finishing its turn.
    EXPECT_EQ(hook("stop", R"({"stop_hook_active":false})"), nlohmann::json::object());
    // One waiting message turns the same stop into a block, which then carries both the message
    // and the reminder.
    store("bob", "during the turn");
    const auto stop = hook("stop", R"({"stop_hook_active":false})");
    EXPECT_NE(model_text(stop).find("during the turn"), std::string::npos);
    EXPECT_NE(model_text(stop).find(wait), std::string::npos);

    // A wait listens: no reminder (a message would end it, so none waits here).
    SpawnedProcess listening({kMirl, "wait", "alice"}, {}, home() / "wait.out");
    // The new process needs a moment before it listens. Without this wait the prompt below could
    // run first and rightly give the reminder.
    ASSERT_TRUE(eventually([] { return mirl::wait_listening("alice"); }, std::chrono::seconds(20)));
    EXPECT_EQ(hook("prompt", "{}"), nlohmann::json::object());
    // Shows that the wait was still there when the prompt had run, so the empty object came from a
    // listening wait and the hook did not end it.
    EXPECT_TRUE(mirl::wait_listening("alice"));
}

// `mirl wait` itself, for an agent under `mirl run`.
class WaitCommandTest : public testing_support::ClientTestHome {
protected:
    void SetUp() override {
        ClientTestHome::SetUp();
        fs::create_directories(home());  // for the commands' output files
    }
    // Starts the command without a name, so it has to take the agent from MIRL. The pointer hands
    // the running process to the test, which can then hold several at once.
    std::unique_ptr<SpawnedProcess> start_wait(const std::string& name) {
        return std::make_unique<SpawnedProcess>(std::vector<std::string>{kMirl, "wait"},
                                                std::vector<std::string>{"MIRL=alice"}, home() / name);
    }
};

TEST_F(WaitCommandTest, EndsWhenAMessageArrivesSayingNothingOfItOrItsSender) {
    agent("alice");
    auto waiting = start_wait("first.out");
    // The first copy must be listening before the second starts; otherwise either of them could
    // become the listener.
    ASSERT_TRUE(eventually([] { return mirl::wait_listening("alice"); }, std::chrono::seconds(20)));
    // A second copy ends at once, saying so, while the first listens on.
    auto second = start_wait("second.out");
    // A copy that is not needed ends with success, since a wait for the agent is in place.
    EXPECT_EQ(second->wait_exit(std::chrono::seconds(10)), 0);
    EXPECT_NE(read_file(home() / "second.out").find("listening already"), std::string::npos);
    // The second copy must not disturb the first one's listening, either when it starts or when it
    // ends.
    EXPECT_TRUE(mirl::wait_listening("alice"));

    // The sender and the text are odd enough that finding either in the output could not be
    // chance.
    send("sender-bob-5150", "alice", "secret-text-7741");
    EXPECT_EQ(waiting->wait_exit(std::chrono::seconds(20)), 0);
    const std::string out = read_file(home() / "first.out");
    EXPECT_NE(out.find("`mirl wait`"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret-text-7741"), std::string::npos) << out;
    // Looks for just the start of the name, so a shortened sender would be caught as well.
    EXPECT_EQ(out.find("sender-bob"), std::string::npos) << out;
    // The output is one line, ended by its newline.
    EXPECT_EQ(std::ranges::count(out, '\n'), 1) << out;
    EXPECT_EQ(inbox_count("alice"), 1u);  // nothing taken: the turn it starts shows it
    // Once the process has ended it must not count as listening, or the next prompt would go
    // without its reminder.
    EXPECT_FALSE(mirl::wait_listening("alice"));

    // A message already waiting ends the next one at once.
    auto next = start_wait("next.out");
    // The message above is still in the inbox. A wait that looked just for new arrivals would miss
    // it and run into the time limit.
    EXPECT_EQ(next->wait_exit(std::chrono::seconds(10)), 0);
    // The same line is printed whether the message came during the wait or before it, so the
    // output does not tell which.
    EXPECT_EQ(read_file(home() / "next.out"), out);
}

TEST_F(WaitCommandTest, EndsWithTheAgentsSession) {
    agent("alice");
    auto waiting = start_wait("wait.out");
    // Makes sure that the stop meets a wait already running, which is the case under test.
    ASSERT_TRUE(eventually([] { return mirl::wait_listening("alice"); }, std::chrono::seconds(20)));
    SpawnedProcess stop({kMirl, "stop", "alice"}, {}, home() / "stop.out");
    // Shows the stop command's own output if it fails, since the rest of the test depends on the
    // session being gone.
    ASSERT_EQ(stop.wait_exit(std::chrono::seconds(30)), 0) << read_file(home() / "stop.out");
    // The end of the session is a normal end for the wait, so the status is 0 and the output says
    // what happened.
    EXPECT_EQ(waiting->wait_exit(std::chrono::seconds(20)), 0);
    EXPECT_NE(read_file(home() / "wait.out").find("ended"), std::string::npos);

    // No agent of that name: a failure, at once.
    SpawnedProcess nobody({kMirl, "wait", "nobody"}, {}, home() / "nobody.out");
    // Status 1 sets this apart both from a session that ended, which gives 0, and from a refused
    // command line, which gives 2.
    EXPECT_EQ(nobody.wait_exit(std::chrono::seconds(10)), 1);
}

}  // namespace
