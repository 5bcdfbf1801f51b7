// The hooks with the real Claude Code CLI against the stand-in model server: each test checks
// what reached the model in the requests the server logged.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/claude_session.hpp"
#include "support/occurrences.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ClaudeSession;
using testing_support::eventually;
using testing_support::occurrences;
using testing_support::read_file;
using testing_support::SpawnedProcess;

// Runs a real Claude Code session for each test against a scripted model, puts messages in a perch
// with `send`, and judges the result by the request bodies the server logged and by what is left
// in the inbox. The fixture owns one session: a test calls session() first, then asserts ready(),
// and from there works through the returned reference. Print runs end by themselves, while
// interactive ones stay at the prompt and are polled with eventually(). A session acts for an
// agent when MIRL is passed in its environment.
const std::string kMirl = MIRL_CLI_PATH;

class ClaudeE2eTest : public testing_support::ClientTestHome {
protected:
    // A session with the hooks installed; the test fails when the CLI is missing.
    ClaudeSession& session(const json& script = json::object(), bool install = true) {
        // Replaces an earlier session, so a reference returned before would dangle; a test calls
        // this once.
        session_ = std::make_unique<ClaudeSession>(home() / "claude", script);
        // A fatal assertion needs a function that returns void, so this one is recorded and the
        // function goes on. Each test stops itself with ASSERT_TRUE(ready()) before it uses the
        // session.
        EXPECT_EQ(session_->failure(), "");
        if (install && session_->failure().empty()) {
            EXPECT_EQ(session_->install_hooks(), 0);
        }
        return *session_;
    }
    bool ready() const { return session_ && session_->failure().empty(); }

    void TearDown() override {
        // The session keeps its directory under home(), so it goes before the base class tears
        // down its part.
        session_.reset();
        ClientTestHome::TearDown();
    }

    std::unique_ptr<ClaudeSession> session_;
};

// What a terminal shows of the bytes drawn, without the control sequences and the spaces (the
// CLI moves the cursor over gaps as often as it writes spaces).
std::string visible(const std::string& drawn) {
    // Drops escape sequences, controls and spaces, so that text can be searched for whatever way
    // the gaps were drawn. With "\x1b[31mhi there" the result is "hithere", and a caller must
    // write its search text without spaces too.
    std::string text;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        const char c = drawn[i];
        if (c == '\x1b' && i + 1 < drawn.size() && drawn[i + 1] == '[') {
            // Steps past the '[' first, because '[' itself lies between '@' and '~' and would end
            // the scan at once. The scan stops on the final byte, such as the 'm' of "31m", and
            // the for loop's own increment passes over it. A sequence cut off by the end of the
            // input drops the rest.
            i += 2;
            while (i < drawn.size() && !(drawn[i] >= '@' && drawn[i] <= '~')) ++i;
        } else if (c == '\x1b' && i + 1 < drawn.size() && drawn[i + 1] == ']') {
            while (i < drawn.size() && drawn[i] != '\a' && !(drawn[i] == '\x1b' && i + 1 < drawn.size() && drawn[i + 1] == '\\')) ++i;
        } else if (static_cast<unsigned char>(c) > ' ') {
            // The comparison is unsigned so that bytes from 0x80 up, the parts of UTF-8
            // characters, are kept; as signed values they would be negative and vanish with the
            // controls.
            text += c;
        }
    }
    return text;
}

// The message is sent before any session runs, so finding it in the first turn's request shows
// that it came in with the start of the session or the prompt, not with a later turn.
TEST_F(ClaudeE2eTest, MessageWaitingBeforeTheSessionIsInTheFirstRequest) {
    auto& claude = session();
    ASSERT_TRUE(ready());
    agent("alice");
    send("bob", "alice", "early-bird-7431");
    ASSERT_EQ(claude.run_print("hello", {"MIRL=alice"}), 0) << read_file(claude.output());
    const auto turns = claude.turn_requests();
    ASSERT_FALSE(turns.empty());
    const std::string first = turns.front()["body"].dump();
    EXPECT_NE(first.find("early-bird-7431"), std::string::npos);
    EXPECT_NE(first.find("You are the mirl agent"), std::string::npos);
    // What the model was shown is taken out of the inbox, so a later turn does not get it again.
    EXPECT_EQ(inbox_count("alice"), 0u);
}

TEST_F(ClaudeE2eTest, MessageDuringAnAnswerMakesTheStopHookBlock) {
    // The first answer is held back for 4000 ms, which leaves time to send the message after the
    // first request was logged and before the turn ends.
    auto& claude = session({{"turns", json::array({{{"text", "thinking"}, {"delay_ms", 4000}}})}});
    ASSERT_TRUE(ready());
    agent("alice");
    // Written by the thread and read after join(), so it needs no lock. It stays empty if
    // run_print never returned a value, and an empty optional does not equal 0.
    std::optional<int> status;
    std::thread run([&] { status = claude.run_print("hello", {"MIRL=alice"}); });
    const bool asked = eventually([&] { return !claude.turn_requests().empty(); }, std::chrono::seconds(60));
    if (asked) send("bob", "alice", "mid-turn-5528");
    // Joins before the assertion on `asked`: an ASSERT that returned with the thread still
    // joinable would end the whole test program.
    run.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(status, 0) << read_file(claude.output());
    const auto turns = claude.turn_requests();
    ASSERT_GE(turns.size(), 2u);
    // Confirms that the message really came too late for the first request, so its presence in the
    // second is due to the stop hook.
    EXPECT_EQ(turns.front()["body"].dump().find("mid-turn-5528"), std::string::npos);
    // Once in the request that first holds it: a stop hook's JSON block reason would be there
    // twice (as a blocking error and again as hook feedback).
    EXPECT_EQ(occurrences(turns[1]["body"].dump(), "mid-turn-5528"), 1u) << turns[1]["body"].dump();
    EXPECT_EQ(inbox_count("alice"), 0u);
}

// A ring's question tells the model that the asker waits and where the answer goes.
TEST_F(ClaudeE2eTest, ARingsQuestionNamesWhereTheAnswerGoes) {
    auto& claude = session();
    ASSERT_TRUE(ready());
    agent("alice");
    // The sender id is the asker's name with a ring suffix. The text expected below names the
    // asker as plain bob but gives the full id as the address, since the answer must go to the
    // ring's own id.
    send("bob.ring-1a2b3c4d", "alice", "which-port-6170");
    ASSERT_EQ(claude.run_print("hello", {"MIRL=alice"}), 0) << read_file(claude.output());
    const auto turns = claude.turn_requests();
    ASSERT_FALSE(turns.empty());
    const std::string first = turns.front()["body"].dump();
    EXPECT_EQ(occurrences(first, "which-port-6170"), 1u) << first;
    EXPECT_NE(first.find("bob waits for the answer to message 1; answer it with: mirl send bob.ring-1a2b3c4d ANSWER"),
              std::string::npos) << first;
}

// The packaged plugin, naming this build's mirl instead of /usr/bin/mirl, with nothing installed.
TEST_F(ClaudeE2eTest, PackagedPluginShowsMessages) {
    // Without installed hooks, whatever reaches the model must have come through the plugin
    // directory given on the command line.
    auto& claude = session(json::object(), /*install=*/false);
    ASSERT_TRUE(ready());
    const fs::path plugin = home() / "plugin";
    // Works on a copy under home(), so the packaged files keep their /usr/bin/mirl paths.
    fs::copy(fs::path(MIRL_TESTS_DIR).parent_path() / "packaging" / "claude-plugin", plugin, fs::copy_options::recursive);
    for (const fs::path& file : {plugin / "hooks" / "hooks.json", plugin / ".mcp.json"}) {
        std::string text = read_file(file);
        for (auto at = text.find("/usr/bin/mirl"); at != std::string::npos; at = text.find("/usr/bin/mirl"))
            text.replace(at, std::string("/usr/bin/mirl").size(), kMirl);
        testing_support::write_file(file, text);
    }
    agent("alice");
    send("bob", "alice", "by-plugin-3310");
    ASSERT_EQ(claude.run_print("hello", {"MIRL=alice"}, {"--plugin-dir", plugin.string()}), 0)
        << read_file(claude.output());
    EXPECT_EQ(claude.turn_requests_holding("by-plugin-3310"), 1);
    EXPECT_EQ(inbox_count("alice"), 0u);
}

TEST_F(ClaudeE2eTest, SessionWithoutMirlSeesNoContext) {
    auto& claude = session();
    ASSERT_TRUE(ready());
    // alice has a perch and a waiting message, and the hooks are installed; the one thing the run
    // lacks is MIRL in its environment.
    agent("alice");
    send("bob", "alice", "not-for-you-1187");
    ASSERT_EQ(claude.run_print("hello"), 0) << read_file(claude.output());
    ASSERT_FALSE(claude.turn_requests().empty());
    // Looks through requests() and not just the turns, so a leak into some other request to the
    // model would be caught as well.
    for (const auto& request : claude.requests()) {
        const std::string body = request["body"].dump();
        EXPECT_EQ(body.find("not-for-you-1187"), std::string::npos);
        EXPECT_EQ(body.find("mirl agent"), std::string::npos);
    }
    // The message still waits for alice: a session that is not hers must neither show nor consume
    // it.
    EXPECT_EQ(inbox_count("alice"), 1u);
}

TEST_F(ClaudeE2eTest, BashSendIsSignedAndNeedsNoPermission) {
    // The scripted model first asks for a Bash command and then, once the tool result is back,
    // answers with text. The command names no sender, so "from" below can be alice only through
    // the session's MIRL.
    auto& claude = session({{"turns", json::array({{{"tool_use", {{"name", "Bash"},
                                                                   {"input", {{"command", "mirl send bob 'hello from the model'"},
                                                                              {"description", "Send a message"}}}}}},
                                                   {{"text", "sent"}}})}});
    ASSERT_TRUE(ready());
    agent("alice");
    agent("bob");
    ASSERT_EQ(claude.run_print("tell bob hello", {"MIRL=alice"}), 0) << read_file(claude.output());
    SpawnedProcess inbox({kMirl, "inbox", "--json", "bob"}, {}, home() / "inbox.out");
    ASSERT_EQ(inbox.wait_exit(std::chrono::seconds(30)), 0);
    // The file name is not known beforehand, so it is taken from the output itself. The comparison
    // still fixes the sender, the text, the key order and that a single line was printed.
    EXPECT_EQ(read_file(home() / "inbox.out"),
              "{\"from\":\"alice\",\"text\":\"hello from the model\",\"file\":\"" +
                  json::parse(read_file(home() / "inbox.out"))["file"].get<std::string>() + "\"}\n");
    const auto turns = claude.turn_requests();
    ASSERT_GE(turns.size(), 2u);
    // The second request carries the tool's result back to the model; the confirmation there shows
    // that the command ran and was not held up by a permission question.
    EXPECT_NE(turns[1]["body"].dump().find("sent to bob"), std::string::npos) << turns[1]["body"].dump();
}

TEST_F(ClaudeE2eTest, IdleInteractiveSessionIsWokenByAMessage) {
    auto& claude = session();
    ASSERT_TRUE(ready());
    agent("alice");
    ASSERT_TRUE(claude.start_interactive({"MIRL=alice"}));
    // The session start's waiter watches the perch once the session sits at its prompt.
    ASSERT_TRUE(eventually([&] { return read_file(mirlery() / "alice" / ".hook-waiter").starts_with("waiter"); },
                           std::chrono::seconds(60)))
        << claude.screen();
    // No turn has been asked for yet, so a turn that follows must have been started by the
    // message.
    ASSERT_TRUE(claude.turn_requests().empty());
    send("bob", "alice", "wake-up-9902");
    EXPECT_TRUE(eventually([&] { return claude.turn_requests_holding("wake-up-9902") > 0; }, std::chrono::seconds(60)))
        << claude.screen();
    EXPECT_EQ(inbox_count("alice"), 0u);
    // The person sees who wrote, as the prompt hook's line of the turn that shows it
    // ("UserPromptSubmit says: mirl: ..."), never the text.
    EXPECT_TRUE(eventually([&] { return visible(claude.screen()).find("says:mirl:1messageforalice,frombob") != std::string::npos; },
                           std::chrono::seconds(30)))
        << claude.screen();
    // The text went to the model above, but the screen must not show it.
    EXPECT_EQ(visible(claude.screen()).find("wake-up-9902"), std::string::npos) << claude.screen();
}

// Messages arriving while the stop hook and the waiter race: each reaches the model once.
TEST_F(ClaudeE2eTest, MessagesDuringRacingHooksAppearExactlyOnce) {
    // Answers take 700 ms while messages come 150 ms apart, so several arrive during one answer
    // and the 20 of them spread over about three seconds.
    auto& claude = session({{"then", {{"text", "ok"}, {"delay_ms", 700}}}});
    ASSERT_TRUE(ready());
    agent("alice");
    ASSERT_TRUE(claude.start_interactive({"MIRL=alice"}));
    ASSERT_TRUE(eventually([&] { return read_file(mirlery() / "alice" / ".hook-waiter").starts_with("waiter"); },
                           std::chrono::seconds(60)))
        << claude.screen();
    constexpr int kMessages = 20;
    // Three digits and the closing "-end" keep one text from being part of another; plain
    // "race-msg-1" would also be counted inside "race-msg-10".
    auto text = [](int i) { return "race-msg-" + std::to_string(100 + i) + "-end"; };
    std::vector<std::string> texts;
    for (int i = 0; i < kMessages; ++i) {
        texts.push_back(text(i));
        send("bob", "alice", text(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // Waits until the latest turn holds every text, which proves that none was lost. The loop
    // below adds the other half, that none was shown twice.
    const bool all_shown = claude.last_turn_comes_to_hold(texts, std::chrono::seconds(120));
    ASSERT_TRUE(all_shown) << claude.screen();
    for (const auto& request : claude.turn_requests()) {
        const std::string body = request["body"].dump();
        // At most once and not exactly once, because earlier requests were made before the later
        // messages came.
        for (int i = 0; i < kMessages; ++i) EXPECT_LE(occurrences(body, text(i)), 1u) << text(i);
    }
    EXPECT_EQ(inbox_count("alice"), 0u);
}

}  // namespace
