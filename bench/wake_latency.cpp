// From `mirl send` to the model: the time from starting a send to an interactive Claude Code
// session idle at its prompt, until the stand-in model server receives the request that holds
// the message. The real CLI (installed by `make clients`) runs in a pseudo-terminal with the
// hooks installed, nobody typing; the agent's perch is held by `mirl run alice -- sleep`.
// Each repetition is one message; the session answers it and goes idle again (its waiter back
// on watch) before the next one. Google Benchmark reports the median of the repetitions.
//
// The same for an interactive Codex session under `mirl run alice -- codex`, woken by its
// wrapper through `codex queue`, and for an interactive Gemini CLI session under
// `mirl run alice -- gemini` installed with `--wake`, woken when the `mirl wait` its model keeps
// running in the background ends (the stand-in starts it again as told, as a model would).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "harness.hpp"
#include "support/claude_session.hpp"
#include "support/codex_session.hpp"
#include "support/gemini_session.hpp"
#include "mirl/wait.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::SpawnedProcess;

const std::string kMirl = MIRL_CLI_PATH;

// The waiter's claim on the perch: its token changes with every waiter, so a new token means
// the session finished its turn and watches again.
std::string waiter_token(const fs::path& perch) { return read_file(perch / ".hook-waiter"); }

// A scratch folder for one benchmark's session, with its mirl home as VESK_HOME. It goes last:
// the sessions, members of the classes built on it, end before it is removed.
class ScratchRoot {
  public:
    const std::string& failure() const { return failure_; }

  protected:
    ScratchRoot() {
        char pattern[] = "/tmp/mirl-wake-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            failure_ = "cannot make a temporary directory";
            return;
        }
        root_ = pattern;
        ::setenv("VESK_HOME", (root_ / "vesk").c_str(), 1);
        fs::create_directories(root_ / "vesk");
    }
    ~ScratchRoot() {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    fs::path root_;
    std::string failure_;
};

class IdleSession : public ScratchRoot {
  public:
    IdleSession() {
        if (!failure_.empty()) return;
        claude_ = std::make_unique<testing_support::ClaudeSession>(root_ / "claude", nlohmann::json::object());
        if (!(failure_ = claude_->failure()).empty()) return;
        if (claude_->install_hooks() != 0) {
            failure_ = "mirl hook install failed";
            return;
        }
        agent_ = std::make_unique<SpawnedProcess>(std::vector<std::string>{kMirl, "run", "alice", "--", "sleep", "3600"},
                                                  std::vector<std::string>{}, root_ / "run.out");
        if (!eventually([&] { return fs::exists(perch() / "ready"); }, std::chrono::seconds(20))) {
            failure_ = "the agent did not come online";
            return;
        }
        if (!claude_->start_interactive({"MIRL=alice"}) || !idle_again("")) {
            failure_ = "the session did not reach its prompt: " + claude_->screen();
        }
    }
    ~IdleSession() {
        // The session before the agent it runs as.
        claude_.reset();
        agent_.reset();
    }

    fs::path perch() const { return root_ / "vesk" / "mirlery" / "alice"; }
    fs::path requests() const { return root_ / "claude" / "requests.jsonl"; }

    // Waits until a waiter other than the one holding `previous` watches the perch.
    bool idle_again(const std::string& previous) {
        const bool watching = eventually([&] {
            const std::string token = waiter_token(perch());
            return token.starts_with("waiter") && token != previous;
        }, std::chrono::seconds(60));
        token_ = waiter_token(perch());
        // Idle, not just started: a waiter's first half second is left to the hook beside it.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return watching;
    }
    const std::string& token() const { return token_; }

  private:
    std::string token_;
    std::unique_ptr<testing_support::ClaudeSession> claude_;
    std::unique_ptr<SpawnedProcess> agent_;
};

void BM_SendToIdleSession(benchmark::State& state) {
    // One session for every repetition: starting the CLI takes seconds and is not what is timed.
    static std::unique_ptr<IdleSession> session;
    if (!bench::set_up(state, [&] {
            if (!session) session = std::make_unique<IdleSession>();
            return session->failure();
        })) {
        return;
    }
    static int sent = 0;
    bench::each_iteration(state, "the message did not reach the model within 60 s", [&] {
        const std::string text = "wake-latency-" + std::to_string(++sent) + "-end";
        const std::string before = session->token();
        const auto start = std::chrono::steady_clock::now();
        SpawnedProcess sender({kMirl, "send", "--from", "bob", "alice", text});
        if (sender.wait_exit(std::chrono::seconds(30)) != 0) return false;
        // A short poll: its period is the figure's resolution.
        const auto deadline = start + std::chrono::seconds(60);
        while (read_file(session->requests()).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return session->idle_again(before);
    });
}
BENCHMARK(BM_SendToIdleSession)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// An interactive Codex session of alice under `mirl run`, idle at its prompt.
class IdleCodexSession : public ScratchRoot {
  public:
    IdleCodexSession() {
        if (!failure_.empty()) return;
        codex_ = std::make_unique<testing_support::CodexSession>(root_ / "codex", nlohmann::json::object());
        if (!(failure_ = codex_->failure()).empty()) return;
        if (codex_->mirl_hook({"install", "codex"}) != 0) {
            failure_ = "mirl hook install codex failed";
            return;
        }
        codex_->start_interactive({}, {kMirl, "run", "alice", "--"});
        if (!eventually([&] { return read_file(perch() / "codex-thread").ends_with("\n"); }, std::chrono::seconds(90))) {
            failure_ = "the session's thread did not appear: " + codex_->screen();
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    fs::path perch() const { return root_ / "vesk" / "mirlery" / "alice"; }
    fs::path requests() const { return root_ / "codex" / "requests.jsonl"; }

    // Waits until the turn that showed the message has ended.
    bool idle_again() {
        const bool idle = eventually([&] { return !fs::exists(perch() / "codex-busy"); }, std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return idle;
    }

  private:
    std::unique_ptr<testing_support::CodexSession> codex_;
};

// From `mirl send` to the model's request that holds the message, once per iteration; the
// session is made once, on the first, and must be idle again before the next.
template <typename Session>
void send_to_idle(benchmark::State& state, std::unique_ptr<Session>& session, const std::string& prefix) {
    if (!bench::set_up(state, [&] {
            if (!session) session = std::make_unique<Session>();
            return session->failure();
        })) {
        return;
    }
    static int sent = 0;
    bench::each_iteration(state, "the message did not reach the model within 60 s", [&] {
        const std::string text = prefix + std::to_string(++sent) + "-end";
        const auto start = std::chrono::steady_clock::now();
        SpawnedProcess sender({kMirl, "send", "--from", "bob", "alice", text});
        if (sender.wait_exit(std::chrono::seconds(30)) != 0) return false;
        const auto deadline = start + std::chrono::seconds(60);
        while (read_file(session->requests()).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return session->idle_again();
    });
}

void BM_SendToIdleCodexSession(benchmark::State& state) {
    static std::unique_ptr<IdleCodexSession> session;
    send_to_idle(state, session, "codex-wake-latency-");
}
BENCHMARK(BM_SendToIdleCodexSession)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// An interactive Gemini session of alice under `mirl run`, installed with the wake, idle at its
// prompt with its `mirl wait` listening.
class IdleGeminiSession : public ScratchRoot {
  public:
    IdleGeminiSession() {
        if (!failure_.empty()) return;
        const nlohmann::json script = {
            {"background", {{"when", "`mirl wait` in the background"}, {"command", "mirl wait"}}},
            {"then", {{"text", "ok"}}}};
        gemini_ = std::make_unique<testing_support::GeminiSession>(root_ / "gemini", script);
        if (!(failure_ = gemini_->failure()).empty()) return;
        if (gemini_->install_hooks({"--wake"}) != 0) {
            failure_ = "mirl hook install gemini --wake failed";
            return;
        }
        if (!gemini_->start_agent("alice") || !idle_again()) {
            failure_ = "the session did not start its mirl wait: " + gemini_->screen();
        }
    }
    fs::path requests() const { return root_ / "gemini" / "requests.jsonl"; }

    // Waits until the model has started its wait again and the turn has had time to end.
    bool idle_again() {
        const bool listening = eventually([] { return mirl::wait_listening("alice"); }, std::chrono::seconds(90));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return listening;
    }

  private:
    std::unique_ptr<testing_support::GeminiSession> gemini_;
};

void BM_SendToIdleGeminiSession(benchmark::State& state) {
    static std::unique_ptr<IdleGeminiSession> session;
    send_to_idle(state, session, "gemini-wake-latency-");
}
BENCHMARK(BM_SendToIdleGeminiSession)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
