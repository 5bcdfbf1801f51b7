// The hooks, the MCP server and the wrapper with the real Codex CLI against the stand-in model
// server (Responses API): each test checks what reached the model in the requests it logged.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/codex_session.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::CodexSession;
using testing_support::eventually;
using testing_support::occurrences;
using testing_support::read_file;
using testing_support::SpawnedProcess;

const std::string kMirl = MIRL_CLI_PATH;

class CodexE2eTest : public testing_support::ClientTestHome {
protected:
    CodexSession& session(const json& script = json::object(), bool install = true) {
        session_ = std::make_unique<CodexSession>(home() / "codex", script);
        EXPECT_EQ(session_->failure(), "");
        if (install && session_->failure().empty()) {
            EXPECT_EQ(session_->mirl_hook({"install", "codex"}), 0) << read_file(home() / "codex" / "hook.out");
        }
        return *session_;
    }
    bool ready() const { return session_ && session_->failure().empty(); }

    // Every message in `id`'s inbox as {"from","text"}, taken out of it.
    std::vector<json> take_inbox(const std::string& id) {
        SpawnedProcess inbox({kMirl, "inbox", "--json", id}, {}, home() / "inbox.out");
        EXPECT_EQ(inbox.wait_exit(std::chrono::seconds(30)), 0);
        std::vector<json> found;
        std::istringstream lines(read_file(home() / "inbox.out"));
        std::string line;
        while (std::getline(lines, line)) {
            auto message = json::parse(line, nullptr, false);
            if (message.is_object()) found.push_back({{"from", message["from"]}, {"text", message["text"]}});
        }
        return found;
    }
    void TearDown() override {
        session_.reset();
        ClientTestHome::TearDown();
    }

    std::unique_ptr<CodexSession> session_;
};

// Install's trust entries are the ones Codex computes, with a user's own hook before mirl's.
TEST_F(CodexE2eTest, InstalledHooksAreTrustedByCodex) {
    auto& codex = session(json::object(), /*install=*/false);
    ASSERT_TRUE(ready());
    testing_support::write_file(codex.config(), read_file(codex.config()) +
                                                    "\n# my own\n[[hooks.Stop]]\n[[hooks.Stop.hooks]]\n"
                                                    "type = \"command\"\ncommand = \"true\"\n");
    const std::string before = read_file(codex.config());
    ASSERT_EQ(codex.mirl_hook({"install", "codex"}), 0);
    ASSERT_TRUE(read_file(codex.config()).starts_with(before));
    const json hooks = codex.list_hooks();
    ASSERT_TRUE(hooks.is_array()) << hooks.dump();
    int mirl_hooks = 0;
    for (const json& hook : hooks) {
        const std::string command = hook.value("command", "");
        if (command.find(" hook --client codex ") == std::string::npos) {
            EXPECT_NE(hook.value("trustStatus", ""), "trusted") << hook.dump();
            continue;
        }
        ++mirl_hooks;
        EXPECT_EQ(hook.value("trustStatus", ""), "trusted") << hook.dump();
        if (hook.value("eventName", "") == "stop") {
            EXPECT_EQ(hook.value("key", ""), codex.config().string() + ":stop:1:0");
        }
    }
    EXPECT_EQ(mirl_hooks, 3) << hooks.dump();

    ASSERT_EQ(codex.mirl_hook({"install", "codex"}), 0);
    EXPECT_NE(read_file(home() / "codex" / "hook.out").find("unchanged"), std::string::npos);
    ASSERT_EQ(codex.mirl_hook({"uninstall", "codex"}), 0);
    EXPECT_EQ(read_file(codex.config()), before);
}

// Each hook's trust as Codex sees it: command -> trustStatus.
std::map<std::string, std::string> trust_of(const json& hooks) {
    std::map<std::string, std::string> found;
    if (!hooks.is_array()) return found;
    for (const json& hook : hooks) found[hook.value("command", "")] = hook.value("trustStatus", "");
    return found;
}

// mirl's three hooks trusted, and `others` as given (command -> trustStatus).
std::map<std::string, std::string> mirl_trusted(std::map<std::string, std::string> others) {
    for (const char* word : {"session-start", "prompt", "stop"}) others[kMirl + " hook --client codex " + word] = "trusted";
    return others;
}

// Codex keys the trust by the path a linked CODEX_HOME resolves to, and by ~/.codex as it
// stands when that is a link: install keys it the same way in both.
TEST_F(CodexE2eTest, HooksUnderALinkedCodexHomeAreTrusted) {
    auto& codex = session(json::object(), /*install=*/false);
    ASSERT_TRUE(ready());
    const std::string before = read_file(codex.config());
    const fs::path linked = home() / "codex" / "linked-codex-home";
    fs::create_directory_symlink(codex.codex_home(), linked);
    fs::create_directory_symlink(codex.codex_home(), codex.home() / ".codex");
    const std::vector<std::string> cases[] = {{"CODEX_HOME=" + linked.string()}, {"CODEX_HOME="}};
    for (const auto& env : cases) {
        SCOPED_TRACE(env.front());
        ASSERT_EQ(codex.mirl_hook({"install", "codex"}, env), 0) << read_file(home() / "codex" / "hook.out");
        EXPECT_EQ(trust_of(codex.list_hooks(env)), mirl_trusted({}));
        ASSERT_EQ(codex.mirl_hook({"uninstall", "codex"}, env), 0);
        EXPECT_EQ(read_file(codex.config()), before);
    }
}

// Codex's own config writer gathers every trust entry, the user's too, next to mirl's inside
// its block; install and uninstall keep the user's, which stays trusted.
TEST_F(CodexE2eTest, TrustCodexWroteIntoTheBlockStaysTheUsers) {
    auto& codex = session(json::object(), /*install=*/false);
    ASSERT_TRUE(ready());
    testing_support::write_file(codex.config(), read_file(codex.config()) +
                                                    "\n[[hooks.Stop]]\n[[hooks.Stop.hooks]]\n"
                                                    "type = \"command\"\ncommand = \"true\"\n");
    ASSERT_EQ(codex.mirl_hook({"install", "codex"}), 0);
    std::string key;
    std::string hash;
    for (const json& hook : codex.list_hooks()) {
        if (hook.value("command", "") != "true") continue;
        key = hook.value("key", "");
        hash = hook.value("currentHash", "");
    }
    ASSERT_FALSE(key.empty());
    // What Codex does when the person trusts the hook.
    const json edit = {{"keyPath", "hooks.state"}, {"mergeStrategy", "upsert"}, {"value", {{key, {{"trusted_hash", hash}}}}}};
    const auto written = codex.app_server({{{"method", "config/batchWrite"}, {"params", {{"edits", json::array({edit})}}}}});
    ASSERT_TRUE(written.front().is_object()) << read_file(home() / "codex" / "app-server.out");
    const std::string config = read_file(codex.config());
    const std::size_t entry = config.find("[hooks.state.\"" + key + "\"]");
    ASSERT_NE(entry, std::string::npos) << config << read_file(home() / "codex" / "app-server.out");
    ASSERT_LT(entry, config.find("# <<< mirl")) << "Codex no longer writes into the block:\n" << config;
    const auto user_trusted = mirl_trusted({{"true", "trusted"}});
    EXPECT_EQ(trust_of(codex.list_hooks()), user_trusted);

    ASSERT_EQ(codex.mirl_hook({"install", "codex"}), 0) << read_file(home() / "codex" / "hook.out");
    EXPECT_EQ(trust_of(codex.list_hooks()), user_trusted) << read_file(codex.config());
    ASSERT_EQ(codex.mirl_hook({"uninstall", "codex"}), 0) << read_file(home() / "codex" / "hook.out");
    EXPECT_EQ(trust_of(codex.list_hooks()), (std::map<std::string, std::string>{{"true", "trusted"}}))
        << read_file(codex.config());
}

TEST_F(CodexE2eTest, MessageWaitingBeforeExecIsInTheFirstRequest) {
    auto& codex = session();
    ASSERT_TRUE(ready());
    agent("alice");
    send("bob", "alice", "early-bird-7431");
    ASSERT_EQ(codex.run_exec("hello", {"MIRL=alice"}), 0) << read_file(codex.output());
    const auto turns = codex.turn_requests();
    ASSERT_FALSE(turns.empty());
    const std::string first = turns.front()["body"].dump();
    EXPECT_EQ(occurrences(first, "early-bird-7431"), 1u);
    EXPECT_NE(first.find("You are the mirl agent"), std::string::npos);
    EXPECT_EQ(occurrences(turns.back()["body"].dump(), "early-bird-7431"), 1u);
    EXPECT_EQ(inbox_count("alice"), 0u);
}

TEST_F(CodexE2eTest, MessageDuringASlowAnswerComesBackOnceThroughTheStopBlock) {
    auto& codex = session({{"turns", json::array({{{"text", "thinking"}, {"delay_ms", 4000}}})}});
    ASSERT_TRUE(ready());
    agent("alice");
    std::optional<int> status;
    std::thread run([&] { status = codex.run_exec("hello", {"MIRL=alice"}); });
    const bool asked = eventually([&] { return !codex.turn_requests().empty(); }, std::chrono::seconds(60));
    if (asked) send("bob", "alice", "mid-turn-5528");
    run.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(status, 0) << read_file(codex.output());
    const auto turns = codex.turn_requests();
    ASSERT_GE(turns.size(), 2u);
    EXPECT_EQ(turns.front()["body"].dump().find("mid-turn-5528"), std::string::npos);
    const std::string last = turns.back()["body"].dump();
    EXPECT_EQ(occurrences(last, "mid-turn-5528"), 1u);
    EXPECT_NE(last.find("hook_prompt"), std::string::npos);
    EXPECT_EQ(inbox_count("alice"), 0u);
}

// The model's shell tool and the MCP tool both send as the session's agent, with nothing asked
// under Codex's default approval policy and sandbox (in which the send could neither reach the
// listener nor write the home): install's rules let mirl's commands run outside it.
TEST_F(CodexE2eTest, ShellAndMcpSendsAreSignedWithTheAgentsId) {
    auto& codex = session({{"turns", json::array({
        {{"tool_use", {{"name", "exec_command"}, {"input", {{"cmd", "mirl send bob 'hello from the shell'"}}}}}},
        {{"tool_use", {{"name", "send"}, {"namespace", "mcp__mirl"},
                       {"input", {{"target", "bob"}, {"message", "hello from mcp"}}}}}},
        {{"text", "sent"}},
    })}}, /*install=*/false);
    ASSERT_TRUE(ready());
    std::string config = read_file(codex.config());
    for (const std::string line : {"approval_policy = \"never\"\n", "sandbox_mode = \"danger-full-access\"\n"})
        config.erase(config.find(line), line.size());
    testing_support::write_file(codex.config(), config);
    ASSERT_EQ(codex.mirl_hook({"install", "codex"}), 0);
    agent("alice");
    agent("bob");
    ASSERT_EQ(codex.run_exec("tell bob hello", {"MIRL=alice"}), 0) << read_file(codex.output());
    const auto messages = take_inbox("bob");
    EXPECT_EQ(messages, (std::vector<json>{{{"from", "alice"}, {"text", "hello from the shell"}},
                                           {{"from", "alice"}, {"text", "hello from mcp"}}}))
        << json(messages).dump() << "\n" << read_file(codex.output());
    const auto turns = codex.turn_requests();
    ASSERT_FALSE(turns.empty());
    EXPECT_NE(turns.back()["body"].dump().find("sent to bob"), std::string::npos);
}

// Under Codex's shared daemon MIRL is the agent whose session started it, maybe stopped since:
// a command or tool call of a thread no perch records acts as no agent. (A shell whose words
// hold `app-server` stands in for the daemon as the caller's ancestor.)
TEST_F(CodexE2eTest, UnderTheDaemonOnlyTheThreadNamesTheAgent) {
    fs::create_directories(home());
    agent("bob");
    const std::vector<std::string> daemon_env = {"MIRL=alice", "LIVE=1", "CODEX_THREAD_ID=0000-nobodys", "MIRL_BIN=" + kMirl};
    SpawnedProcess shell({"/bin/sh", "-c", "\"$MIRL_BIN\" send bob from-the-daemon; true", "app-server"}, daemon_env,
                         home() / "shell.out");
    ASSERT_EQ(shell.wait_exit(std::chrono::seconds(30)), 0) << read_file(home() / "shell.out");
    EXPECT_EQ(take_inbox("bob"), (std::vector<json>{{{"from", ""}, {"text", "from-the-daemon"}}}));

    SpawnedProcess mcp({"/bin/sh", "-c", "\"$MIRL_BIN\" mcp; true", "app-server"}, daemon_env, home() / "mcp.out");
    const json requests[] = {
        {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
         {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}},
        {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
        {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", "whoami"}, {"arguments", json::object()}}}},
    };
    for (const json& request : requests) ASSERT_TRUE(mcp.write_stdin(request.dump() + "\n"));
    ASSERT_TRUE(eventually([&] { return read_file(home() / "mcp.out").find("\"id\":2") != std::string::npos; }))
        << read_file(home() / "mcp.out");
    mcp.close_stdin();
    EXPECT_EQ(mcp.wait_exit(), 0);
    const std::string answer = read_file(home() / "mcp.out");
    EXPECT_NE(answer.find("no agent"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("alice"), std::string::npos) << answer;
}

TEST_F(CodexE2eTest, SessionWithoutAnAgentIdIsLeftAlone) {
    auto& codex = session();
    ASSERT_TRUE(ready());
    agent("alice");
    send("bob", "alice", "not-for-you-1187");
    ASSERT_EQ(codex.run_exec("hello"), 0) << read_file(codex.output());
    ASSERT_FALSE(codex.turn_requests().empty());
    for (const auto& request : codex.requests()) {
        const std::string body = request["body"].dump();
        EXPECT_EQ(body.find("not-for-you-1187"), std::string::npos);
        EXPECT_EQ(body.find("mirl agent"), std::string::npos);
    }
    EXPECT_EQ(inbox_count("alice"), 1u);
}

}  // namespace

namespace {

// Interactive sessions under `mirl run ID -- codex`, each in a pseudo-terminal of its own,
// sharing one CODEX_HOME and so one app-server daemon.
class CodexInteractiveTest : public CodexE2eTest {
protected:
    // Starts `mirl run id -- codex` and waits until the wrapper has recorded the session's
    // thread; returns it ("" when it never came).
    std::string start_agent_session(const std::string& id) {
        session_->start_interactive({}, {kMirl, "run", id, "--"});
        const fs::path record = mirlery() / id / "codex-thread";
        std::string thread;
        eventually([&] {
            thread = read_file(record);
            return !thread.empty() && thread.back() == '\n';
        }, std::chrono::seconds(90));
        if (!thread.empty()) thread.pop_back();
        return thread;
    }
    // The live processes of this test's Codex home that act as an agent (MIRL in their
    // environment), by pid.
    std::vector<pid_t> acting_as_agents() const {
        std::vector<pid_t> found;
        const std::string home_entry = "CODEX_HOME=" + session_->codex_home().string() + std::string(1, '\0');
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = read_file(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;  // ended
            const std::string environment = std::string(1, '\0') + read_file(entry.path() / "environ");
            if (environment.find(home_entry) == std::string::npos) continue;
            if (environment.find(std::string(1, '\0') + "MIRL=") == std::string::npos) continue;
            found.push_back(std::stoi(name));
        }
        return found;
    }
    void stop(const std::string& id) const {
        SpawnedProcess stopper({kMirl, "stop", id}, {}, home() / "stop.out");
        ASSERT_EQ(stopper.wait_exit(std::chrono::seconds(30)), 0) << read_file(home() / "stop.out");
    }
    // The requests of one thread's turns.
    std::vector<json> thread_requests(const std::string& thread) const {
        std::vector<json> found;
        for (const json& request : session_->turn_requests())
            if (request.contains("turn_metadata") && request["turn_metadata"].value("thread_id", "") == thread)
                found.push_back(request);
        return found;
    }
};

TEST_F(CodexInteractiveTest, IdleSessionIsWokenByAMessageWithNobodyTyping) {
    auto& codex = session();
    ASSERT_TRUE(ready());
    const std::string thread = start_agent_session("alice");
    ASSERT_FALSE(thread.empty()) << codex.screen();
    ASSERT_TRUE(codex.turn_requests().empty());
    send("bob", "alice", "wake-up-9902");
    ASSERT_TRUE(eventually([&] { return codex.turn_requests_holding("wake-up-9902") > 0; }, std::chrono::seconds(60)))
        << codex.screen();
    const auto turns = thread_requests(thread);
    ASSERT_FALSE(turns.empty());
    EXPECT_EQ(turns.front()["turn_metadata"].value("turn_trigger", ""), "queue");
    const std::string body = turns.front()["body"].dump();
    EXPECT_EQ(occurrences(body, "wake-up-9902"), 1u);
    // The wake's prompt is the person's line: how many and from whom, never the text.
    EXPECT_NE(body.find("mirl: 1 message for alice, from bob"), std::string::npos) << body;
    EXPECT_NE(body.find("You are the mirl agent"), std::string::npos);
    EXPECT_EQ(inbox_count("alice"), 0u);
}

// Messages arriving while turns run and end, and wakes race them: each reaches the model once.
TEST_F(CodexInteractiveTest, TwentyMessagesAtOnceAreEachShownOnce) {
    auto& codex = session({{"then", {{"text", "ok"}, {"delay_ms", 700}}}});
    ASSERT_TRUE(ready());
    ASSERT_FALSE(start_agent_session("alice").empty()) << codex.screen();
    constexpr int kMessages = 20;
    auto text = [](int i) { return "race-msg-" + std::to_string(100 + i) + "-end"; };
    std::vector<std::string> texts;
    for (int i = 0; i < kMessages; ++i) {
        texts.push_back(text(i));
        send("bob", "alice", text(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    const bool all_shown = codex.last_turn_comes_to_hold(texts, std::chrono::seconds(120));
    ASSERT_TRUE(all_shown) << codex.screen();
    for (const auto& request : codex.turn_requests()) {
        const std::string body = request["body"].dump();
        for (int i = 0; i < kMessages; ++i) EXPECT_LE(occurrences(body, text(i)), 1u) << text(i);
    }
    EXPECT_EQ(inbox_count("alice"), 0u);
    // The person reads who wrote, in short lines; the texts went to the model alone, and no
    // turn was blocked to carry them.
    const std::string screen = codex.screen();
    EXPECT_EQ(screen.find("race-msg-"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Blocked by hook"), std::string::npos) << screen;
    EXPECT_NE(screen.find("from bob"), std::string::npos) << screen;
}

// Two agents' sessions share the daemon, which runs every hook with the environment of the
// session that started it: each still sees only its own messages, and its shell's sends are
// signed with its own id.
TEST_F(CodexInteractiveTest, TwoAgentsSharingACodexHomeAreKeptApart) {
    auto& codex = session({{"then", {{"text", "ok"}}}});
    ASSERT_TRUE(ready());
    agent("carol");
    const std::string alice = start_agent_session("alice");
    ASSERT_FALSE(alice.empty()) << codex.screen(0);
    const std::string bob = start_agent_session("bob");
    ASSERT_FALSE(bob.empty()) << codex.screen(1);
    ASSERT_NE(alice, bob);
    // One daemon serves both, started by alice's session with her MIRL.
    const json daemon = json::parse(read_file(codex.codex_home() / "app-server-daemon" / "daemon.pid"), nullptr, false);
    ASSERT_TRUE(daemon.is_object() && daemon.contains("pid"));
    const std::string environment = read_file("/proc/" + std::to_string(daemon["pid"].get<int>()) + "/environ");
    ASSERT_NE(environment.find(std::string("MIRL=alice\0", 11)), std::string::npos);
    send("carol", "alice", "for-alice-4711");
    send("carol", "bob", "for-bob-4712");
    ASSERT_TRUE(eventually([&] {
        return codex.turn_requests_holding("for-alice-4711") > 0 && codex.turn_requests_holding("for-bob-4712") > 0;
    }, std::chrono::seconds(90))) << codex.screen(0) << codex.screen(1);
    for (const json& request : thread_requests(alice)) EXPECT_EQ(request["body"].dump().find("for-bob-4712"), std::string::npos);
    for (const json& request : thread_requests(bob)) EXPECT_EQ(request["body"].dump().find("for-alice-4711"), std::string::npos);
    EXPECT_GT(thread_requests(alice).size(), 0u);
    EXPECT_GT(thread_requests(bob).size(), 0u);

    // Bob's model answers carol from its shell.
    codex.set_script({{"turns", json::array({{{"tool_use", {{"name", "exec_command"}, {"input", {{"cmd", "mirl send carol from-bobs-shell"}}}}}},
                                             {{"text", "answered"}}})},
                      {"then", {{"text", "ok"}}}});
    send("carol", "bob", "answer me");
    ASSERT_TRUE(eventually([&] { return inbox_count("carol") > 0; }, std::chrono::seconds(90))) << codex.screen(1);
    EXPECT_EQ(take_inbox("carol"), (std::vector<json>{{{"from", "bob"}, {"text", "from-bobs-shell"}}}));
}

// What a session started for its agent (Codex's daemon, the agent's `mirl mcp` in it) serves
// on while another agent's session uses the Codex home, and goes with the last one. Each
// session records its own thread, though both wrappers take turns in one Codex home.
TEST_F(CodexInteractiveTest, StoppingTheLastAgentOfACodexHomeLeavesNothingActingForIt) {
    auto& codex = session({{"then", {{"text", "ok"}}}});
    ASSERT_TRUE(ready());
    const std::string alice = start_agent_session("alice");
    ASSERT_FALSE(alice.empty()) << codex.screen(0);
    const std::string bob = start_agent_session("bob");
    ASSERT_FALSE(bob.empty()) << codex.screen(1);
    ASSERT_NE(alice, bob);
    send("carol", "bob", "for-bob-3301");  // bob's session uses the daemon's `mirl mcp` and hooks
    ASSERT_TRUE(eventually([&] { return codex.turn_requests_holding("for-bob-3301") > 0; }, std::chrono::seconds(90)))
        << codex.screen(1);
    const std::vector<pid_t> started = acting_as_agents();
    ASSERT_FALSE(started.empty());

    stop("alice");
    ASSERT_TRUE(eventually([&] { return !fs::exists(mirlery() / "alice" / "codex-thread"); }, std::chrono::seconds(30)));
    // Bob's session still runs in the daemon alice's session started.
    send("carol", "bob", "still-for-bob-3302");
    ASSERT_TRUE(eventually([&] { return codex.turn_requests_holding("still-for-bob-3302") > 0; }, std::chrono::seconds(90)))
        << codex.screen(1);

    stop("bob");
    EXPECT_TRUE(eventually([&] { return acting_as_agents().empty(); }, std::chrono::seconds(30)))
        << testing::PrintToString(acting_as_agents());
}

// Two wrappers of different mirl homes starting sessions in one Codex home at once take turns
// there, and each records the thread its own session made.
TEST_F(CodexInteractiveTest, WrappersOfTwoMirlHomesRecordTheirOwnThreads) {
    auto& codex = session({{"then", {{"text", "ok"}}}});
    ASSERT_TRUE(ready());
    const fs::path other_home = home().parent_path() / "other-mirl-home";
    fs::create_directories(other_home);
    codex.start_interactive({}, {kMirl, "run", "alice", "--"});
    codex.start_interactive({"VESK_HOME=" + other_home.string()}, {kMirl, "run", "bob", "--"});
    const auto thread_of = [](const fs::path& record) {
        std::string thread;
        eventually([&] {
            thread = read_file(record);
            return !thread.empty() && thread.back() == '\n';
        }, std::chrono::seconds(120));
        if (!thread.empty()) thread.pop_back();
        return thread;
    };
    const std::string alice = thread_of(mirlery() / "alice" / "codex-thread");
    const std::string bob = thread_of(other_home / "mirlery" / "bob" / "codex-thread");
    ASSERT_FALSE(alice.empty()) << codex.screen(0);
    ASSERT_FALSE(bob.empty()) << codex.screen(1);
    EXPECT_NE(alice, bob);
}

}  // namespace
