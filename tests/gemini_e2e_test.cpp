// The Gemini hooks, shell policy and MCP server with the real Gemini CLI against the stand-in
// Gemini API: each test checks what reached the model in the requests the server logged.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mirl/wait.hpp"
#include "support/gemini_session.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::eventually;
using testing_support::GeminiSession;
using testing_support::occurrences;
using testing_support::read_file;
using testing_support::SpawnedProcess;

const std::string kMirl = MIRL_CLI_PATH;

class GeminiE2eTest : public testing_support::ClientTestHome {
protected:
    GeminiSession& session(const json& script = json::object()) {
        session_.reset();  // its server first: a new one is started beside no other
        session_ = std::make_unique<GeminiSession>(home() / ("gemini-" + std::to_string(sessions_++)), script);
        EXPECT_EQ(session_->failure(), "");
        if (session_->failure().empty()) {
            EXPECT_EQ(session_->install_hooks(), 0);
        }
        return *session_;
    }
    bool ready() const { return session_ && session_->failure().empty(); }

    // The one message in `id`'s inbox, read as JSON ({"from","text","file"}).
    json only_message(const std::string& id) {
        const fs::path output = home() / ("inbox-" + std::to_string(reads_++) + ".out");
        SpawnedProcess inbox({kMirl, "inbox", "--json", id}, {}, output);
        EXPECT_EQ(inbox.wait_exit(std::chrono::seconds(30)), 0);
        const std::string out = read_file(output);
        EXPECT_EQ(std::ranges::count(out, '\n'), 1) << out;
        return json::parse(out.substr(0, out.find('\n')), nullptr, false);
    }
    void TearDown() override {
        session_.reset();
        ClientTestHome::TearDown();
    }

    std::unique_ptr<GeminiSession> session_;
    int sessions_ = 0;
    int reads_ = 0;
};

json shell_call(const std::string& command) {
    return {{"call", {{"name", "run_shell_command"}, {"args", {{"command", command}, {"description", "run it"}}}}}};
}

TEST_F(GeminiE2eTest, MessageWaitingBeforeTheSessionIsShownOnce) {
    auto& gemini = session();
    ASSERT_TRUE(ready());
    agent("alice");
    send("bob", "alice", "early-bird-7431 <b>bold</b>");
    ASSERT_EQ(gemini.run_print("hello", {"MIRL=alice"}), 0) << read_file(gemini.output());
    const auto turns = gemini.turn_requests();
    ASSERT_FALSE(turns.empty());
    const std::string first = turns.front()["body"].dump();
    EXPECT_NE(first.find("You are the mirl agent"), std::string::npos) << first;
    EXPECT_EQ(gemini.occurrences_in_last_turn("early-bird-7431"), 1u);
    // Gemini escapes the text's '<' and '>'; the frame around it survives whole.
    EXPECT_NE(first.find("from bob, arrived "), std::string::npos);
    EXPECT_NE(first.find("early-bird-7431 &lt;b&gt;bold&lt;/b&gt;\\n["), std::string::npos) << first;
    EXPECT_EQ(inbox_count("alice"), 0u);
}

TEST_F(GeminiE2eTest, MessageDuringASlowAnswerComesBackThroughAfterAgent) {
    auto& gemini = session({{"turns", json::array({{{"text", "thinking"}, {"delay_ms", 4000}}})}});
    ASSERT_TRUE(ready());
    agent("alice");
    std::optional<int> status;
    std::thread run([&] { status = gemini.run_print("hello", {"MIRL=alice"}); });
    const bool asked = eventually([&] { return !gemini.turn_requests().empty(); }, std::chrono::seconds(60));
    if (asked) send("bob", "alice", "mid-turn-5528");
    run.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(status, 0) << read_file(gemini.output());
    const auto turns = gemini.turn_requests();
    ASSERT_GE(turns.size(), 2u);
    EXPECT_EQ(turns.front()["body"].dump().find("mid-turn-5528"), std::string::npos);
    EXPECT_EQ(gemini.occurrences_in_last_turn("mid-turn-5528"), 1u);
    EXPECT_EQ(inbox_count("alice"), 0u);
}

// The model's own sends, through the shell tool and through MCP, need no approval (there is
// none in print mode without --yolo) and arrive signed.
TEST_F(GeminiE2eTest, ModelSendsArriveSignedWithoutAsking) {
    const std::string tricky = "a; b > c && d $(rm -rf x) | e `f` \"g\" it's <h>\nline two";
    std::string quoted = "'";
    for (char c : tricky) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::pair<const char*, json> cases[] = {
        {"shell", shell_call("mirl send bob " + quoted)},
        {"MCP", {{"call", {{"name", "mcp_mirl_send"}, {"args", {{"target", "bob"}, {"message", tricky}}}}}}},
    };
    bool agents_started = false;
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        auto& gemini = session({{"turns", json::array({call, {{"text", "sent"}}})}});
        ASSERT_TRUE(ready());
        if (!agents_started) {
            agent("alice");
            agent("bob");
            agents_started = true;
        }
        ASSERT_EQ(gemini.run_print("tell bob", {"MIRL=alice"}), 0) << read_file(gemini.output());
        const json message = only_message("bob");
        EXPECT_EQ(message.value("from", ""), "alice");
        EXPECT_EQ(message.value("text", ""), tricky);
        const auto turns = gemini.turn_requests();
        ASSERT_GE(turns.size(), 2u);
        EXPECT_NE(turns[1]["body"].dump().find("functionResponse"), std::string::npos);
        EXPECT_NE(turns[1]["body"].dump().find("sent to bob"), std::string::npos) << turns[1]["body"].dump();
    }
}

// A session without an agent id is untouched, and after install its shell tool still runs
// other commands (an allow list in the settings would deny them).
TEST_F(GeminiE2eTest, SessionWithoutAnAgentIsUntouched) {
    auto& gemini = session({{"turns", json::array({shell_call("touch ran-4411"), {{"text", "done"}}})}});
    ASSERT_TRUE(ready());
    agent("alice");
    send("bob", "alice", "not-for-you-1187");
    ASSERT_EQ(gemini.run_print("hello", {}, {"--yolo"}), 0) << read_file(gemini.output());
    EXPECT_TRUE(fs::exists(gemini.project() / "ran-4411")) << read_file(gemini.output());
    ASSERT_FALSE(gemini.turn_requests().empty());
    for (const auto& request : gemini.requests()) {
        const std::string body = request["body"].dump();
        EXPECT_EQ(body.find("not-for-you-1187"), std::string::npos);
        EXPECT_EQ(body.find("mirl agent"), std::string::npos);
    }
    EXPECT_EQ(inbox_count("alice"), 1u);
}

class GeminiInteractiveTest : public GeminiE2eTest {
protected:
    // An interactive session of alice, at its prompt.
    GeminiSession& at_prompt(const json& script) {
        auto& gemini = session(script);
        if (!ready()) return gemini;
        agent("alice");
        EXPECT_TRUE(gemini.start_interactive({"MIRL=alice"}));
        EXPECT_TRUE(eventually([&] { return gemini.screen().find("Type your message") != std::string::npos; },
                               std::chrono::seconds(90)))
            << gemini.screen();
        return gemini;
    }
};

TEST_F(GeminiInteractiveTest, MessageThatArrivedWhileIdleIsShownWithTheNextPrompt) {
    auto& gemini = at_prompt(json::object());
    ASSERT_TRUE(ready());
    send("bob", "alice", "while-idle-6620");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(gemini.turn_requests().empty());  // nothing wakes the session by itself
    gemini.type("hello");
    ASSERT_TRUE(eventually([&] { return gemini.occurrences_in_last_turn("while-idle-6620") > 0; },
                           std::chrono::seconds(60)))
        << gemini.screen();
    EXPECT_EQ(gemini.occurrences_in_last_turn("while-idle-6620"), 1u);
    EXPECT_EQ(inbox_count("alice"), 0u);
}

TEST_F(GeminiInteractiveTest, TenMessagesDuringATurnAreEachShownOnce) {
    auto& gemini = at_prompt({{"then", {{"text", "ok"}, {"delay_ms", 3000}}}});
    ASSERT_TRUE(ready());
    gemini.type("hello");
    ASSERT_TRUE(eventually([&] { return !gemini.turn_requests().empty(); }, std::chrono::seconds(60))) << gemini.screen();
    constexpr int kMessages = 10;
    auto text = [](int i) { return "turn-msg-" + std::to_string(100 + i) + "-end"; };
    std::vector<std::string> texts;
    for (int i = 0; i < kMessages; ++i) {
        texts.push_back(text(i));
        send("bob", "alice", text(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool all_shown = gemini.last_turn_comes_to_hold(texts, std::chrono::seconds(90));
    ASSERT_TRUE(all_shown) << gemini.screen();
    for (const auto& request : gemini.turn_requests()) {
        const std::string body = request["body"].dump();
        for (int i = 0; i < kMessages; ++i) EXPECT_LE(occurrences(body, text(i)), 1u) << text(i);
    }
    EXPECT_EQ(inbox_count("alice"), 0u);
    // The turn that goes on is drawn as a blocked one, with the person's line as its reason:
    // never the texts.
    const std::string screen = gemini.screen();
    EXPECT_EQ(screen.find("turn-msg-"), std::string::npos) << screen;
    EXPECT_NE(screen.find("for alice, from bob"), std::string::npos) << screen;
}

// Sessions installed with the wake under `mirl run`, nobody typing. The stand-in starts the
// background command whenever its newest user message says to, as a model that follows the
// instruction does; nothing else makes it start or start again.
class GeminiWakeTest : public GeminiE2eTest {
protected:
    GeminiSession& listening_session(const json& then) {
        auto& gemini = session(
            {{"background", {{"when", "`mirl wait` in the background"}, {"command", "mirl wait"}}}, {"then", then}});
        if (!ready()) return gemini;
        EXPECT_EQ(gemini.install_hooks({"--wake"}), 0);
        EXPECT_TRUE(gemini.start_agent("alice"));
        EXPECT_TRUE(listening()) << gemini.screen();
        return gemini;
    }
    // A `mirl wait` of alice's listens; then the turn that started it is given time to end.
    static bool listening() {
        const bool armed = eventually([] { return mirl::wait_listening("alice"); }, std::chrono::seconds(90));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return armed;
    }
    // Every line the session's background commands wrote.
    std::string background_logs() const {
        std::string all;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(session_->home() / ".gemini", ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename().string().starts_with("background-")) all += read_file(it->path());
        }
        return all;
    }
};

TEST_F(GeminiWakeTest, IdleSessionIsWokenByEachMessageWithNobodyTyping) {
    auto& gemini = listening_session({{"text", "ok"}});
    ASSERT_TRUE(ready());
    // Listening from the turn the wrapper gave the new session.
    const auto first = gemini.turn_requests();
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first.front()["body"].dump().find("start listening for messages"), std::string::npos);

    for (const std::string text : {"wake-one-3301", "wake-two-3302"}) {
        SCOPED_TRACE(text);
        const std::size_t before = gemini.turn_requests().size();
        send("bob", "alice", text);
        ASSERT_TRUE(eventually([&] { return gemini.turn_requests_holding(text) > 0; }, std::chrono::seconds(60)))
            << gemini.screen();
        const auto turns = gemini.turn_requests();
        ASSERT_GT(turns.size(), before);
        // The turn that shows it is the one the wait's end started.
        const std::string woken = turns[before]["body"].dump();
        EXPECT_NE(woken.find("Background command completed"), std::string::npos) << woken;
        EXPECT_NE(woken.find(text), std::string::npos);
        EXPECT_EQ(gemini.occurrences_in_last_turn(text), 1u);
        EXPECT_TRUE(eventually([&] { return gemini.screen().find("1 message for alice, from bob") != std::string::npos; },
                               std::chrono::seconds(30)))
            << gemini.screen();
        EXPECT_EQ(inbox_count("alice"), 0u);
        // The model started it again, which the next message needs.
        ASSERT_TRUE(listening()) << gemini.screen();
    }
    const std::string logs = background_logs();
    EXPECT_NE(logs.find("`mirl wait`"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("wake-one"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("bob"), std::string::npos) << logs;
}

TEST_F(GeminiWakeTest, BurstOfTenIsEachShownOnce) {
    auto& gemini = listening_session({{"text", "ok"}, {"delay_ms", 500}});
    ASSERT_TRUE(ready());
    constexpr int kMessages = 10;
    auto text = [](int i) { return "burst-msg-" + std::to_string(100 + i) + "-end"; };
    std::vector<std::string> texts;
    for (int i = 0; i < kMessages; ++i) {
        texts.push_back(text(i));
        send("bob", "alice", text(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(gemini.last_turn_comes_to_hold(texts, std::chrono::seconds(120))) << gemini.screen();
    for (const auto& request : gemini.turn_requests()) {
        const std::string body = request["body"].dump();
        for (int i = 0; i < kMessages; ++i) EXPECT_LE(occurrences(body, text(i)), 1u) << text(i);
    }
    EXPECT_EQ(inbox_count("alice"), 0u);
    // It goes on listening afterwards.
    EXPECT_TRUE(listening()) << gemini.screen();
}

}  // namespace
