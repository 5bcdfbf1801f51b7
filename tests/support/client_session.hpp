#pragma once
// What the end-to-end tests of every real client share: a temporary HOME and project below a
// root of the test's own, the stand-in model server (a script under tests/support) started on
// loopback with every request it gets logged, the client run with nothing of the test's
// environment, and interactive sessions in pseudo-terminals. Each client's session (claude_,
// codex_, gemini_session) adds its own settings and commands. Everything started here is
// ended by its id when the object goes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/handle.hpp"
#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace testing_support {

// A command in a pseudo-terminal of its own (40 rows, 120 columns) whose drawing is read all
// along, since it blocks once its terminal's buffer is full; the last 64 KiB are kept. The
// destructor ends the command by its id, then stops reading.
class Terminal {
public:
    // argv as SpawnedProcess takes it; check started().
    explicit Terminal(const std::vector<std::string>& argv);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool started() const { return process_ != nullptr; }
    // Best effort: a failed write shows in what the test then waits for.
    void write(std::string_view bytes) const;
    // What it drew, most recent last.
    std::string screen() const;

private:
    platform::Handle master_;
    std::unique_ptr<SpawnedProcess> process_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::string screen_;
    mutable std::mutex screen_lock_;
};

class ClientSession {
public:
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // "" when the CLI and the server are ready, else why not.
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& project() const { return project_; }

    // Rewrites the stand-in's script; it reads the script afresh at every request.
    void set_script(const nlohmann::json& script) const;

    // The whole environment a session runs with: HOME, the client's own variables, the
    // directory of the built mirl first on PATH, the test's VESK_HOME, plus `extra`.
    std::vector<std::string> environment(const std::vector<std::string>& extra) const;
    // `/usr/bin/env -i -C PROJECT VARIABLES... ARGV...`: runs argv in the project with the
    // session's environment (environment(env)) and nothing of the test's.
    std::vector<std::string> command(const std::vector<std::string>& argv, const std::vector<std::string>& env) const;
    // Where a run to its end writes its output.
    std::filesystem::path output() const { return root_ / (name_ + ".out"); }

    // What the interactive session `index` (in the order started) drew; "" for none.
    std::string screen(std::size_t index = 0) const;
    // Ends every interactive session (its process, by its id).
    void end_interactive();

    // The logged requests, oldest first.
    std::vector<nlohmann::json> requests() const;
    // The logged requests of the sessions' own turns.
    std::vector<nlohmann::json> turn_requests() const;
    // How many turn requests hold `text` anywhere in their body.
    int turn_requests_holding(const std::string& text) const;
    // Waits at most `limit` until the last turn request, which carries the whole conversation,
    // holds every one of `texts`; false when it did not.
    bool last_turn_comes_to_hold(const std::vector<std::string>& texts, std::chrono::seconds limit) const;

protected:
    // `name` names the output file; `turn_key` is the logged field that marks a turn request.
    // Makes nothing yet.
    ClientSession(const std::filesystem::path& root, std::string name, std::string turn_key);
    ~ClientSession();

    // Makes the HOME and the project and writes the script.
    void make_directories(const nlohmann::json& script);
    // Starts `node tests/support/SCRIPT_FILE`, logging its requests, and waits (bounded) for
    // its port; false, with failure() saying so, when it does not start.
    bool start_stand_in(const std::string& script_file);
    // Runs argv (command(argv, env)) to its end with standard input at its end, bounded; its
    // status, or nullopt when it had to be killed. Output in output().
    std::optional<int> run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    // Runs the built mirl with `args` in the project with this environment, its output in
    // root/OUT_NAME; its status, or -1 when it had to be killed.
    int run_mirl(const std::vector<std::string>& args, const std::string& out_name,
                 const std::vector<std::string>& env = {}) const;
    // Starts argv interactively in a terminal of its own; its index, or SIZE_MAX.
    std::size_t start_terminal(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    const Terminal* terminal(std::size_t index) const;

    std::filesystem::path root_;
    std::filesystem::path home_;
    std::filesystem::path project_;
    std::string failure_;
    std::string port_;                     // the stand-in's, once started
    std::vector<std::string> client_env_;  // the client's own variables ("NAME=value")

private:
    std::filesystem::path log_;
    std::filesystem::path script_;
    std::string name_;
    std::string turn_key_;
    std::unique_ptr<SpawnedProcess> server_;
    std::vector<std::unique_ptr<Terminal>> terminals_;
    mutable std::mutex terminals_lock_;
};

// A home in which a client's tests run agents under `mirl run` and send between them; the
// agents are ended by their ids in TearDown.
class ClientTestHome : public TempHome {
protected:
    // An agent `id` online under `mirl run` (its command sleeps), so that sends reach its inbox.
    void agent(const std::string& id);
    // `mirl send --from FROM TO TEXT`, which must succeed.
    void send(const std::string& from, const std::string& to, const std::string& text);
    // How many messages wait in `id`'s inbox.
    std::size_t inbox_count(const std::string& id) const;
    void TearDown() override;

private:
    std::vector<std::unique_ptr<SpawnedProcess>> agents_;
};

}  // namespace testing_support
