#pragma once
// The real Codex CLI against the stand-in model server (stand_in_model.mjs, Responses API),
// for end-to-end tests: a temporary HOME and CODEX_HOME whose config.toml names the stand-in
// as the model provider and trusts the project, the server started on loopback, and every
// request it logged. Everything started here is ended by its id when the object goes: the
// server, interactive sessions, and the app-server daemons Codex started under this
// CODEX_HOME (by the pids it recorded, once their command lines show them to be ours).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "support/spawned_process.hpp"

#include "support/occurrences.hpp"

namespace testing_support {

// The Codex CLI the project's set-up installs (its native program), or "" when missing.
std::filesystem::path codex_cli();

class CodexSession {
public:
    // `root` is a fresh directory of the test's own. `script` is the stand-in's script.
    CodexSession(const std::filesystem::path& root, const nlohmann::json& script);
    ~CodexSession();
    CodexSession(const CodexSession&) = delete;
    CodexSession& operator=(const CodexSession&) = delete;

    const std::string& failure() const { return failure_; }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& codex_home() const { return codex_home_; }
    std::filesystem::path config() const { return codex_home_ / "config.toml"; }
    const std::filesystem::path& project() const { return project_; }

    void set_script(const nlohmann::json& script) const;
    // Runs `mirl hook ARGS...` (e.g. install codex) with this HOME and CODEX_HOME; its status.
    int mirl_hook(const std::vector<std::string>& args) const;

    // The whole environment a session runs with, plus `extra`.
    std::vector<std::string> environment(const std::vector<std::string>& extra) const;
    // `/usr/bin/env -i -C PROJECT VARIABLES... ARGV...`.
    std::vector<std::string> command(const std::vector<std::string>& argv, const std::vector<std::string>& env) const;
    // Runs `codex exec PROMPT` (or `prefix... codex exec PROMPT`, e.g. under `mirl run`) to its
    // end (bounded); its status, or nullopt when it had to be killed. Output in output().
    std::optional<int> run_exec(const std::string& prompt, const std::vector<std::string>& env = {},
                                const std::vector<std::string>& prefix = {});
    std::filesystem::path output() const { return root_ / "codex.out"; }

    // Starts `prefix... codex` interactively in a pseudo-terminal of its own (several may run).
    // Returns its index.
    std::size_t start_interactive(const std::vector<std::string>& env = {}, const std::vector<std::string>& prefix = {});
    std::string screen(std::size_t index = 0) const;
    void end_interactive();

    // Asks `codex app-server` for hooks/list in the project: the list of hooks (key,
    // currentHash, trustStatus...), or null when it did not answer in time.
    nlohmann::json list_hooks() const;

    std::vector<nlohmann::json> requests() const;
    // The logged requests of the sessions' own turns (those that offer tools).
    std::vector<nlohmann::json> turn_requests() const;
    int turn_requests_holding(const std::string& text) const;

private:
    struct Terminal {
        std::unique_ptr<SpawnedProcess> process;
        common::Fd master;
        std::string screen;
    };
    void end_daemons() const;

    std::filesystem::path root_;
    std::filesystem::path home_;
    std::filesystem::path codex_home_;
    std::filesystem::path project_;
    std::filesystem::path log_;
    std::filesystem::path script_;
    std::string failure_;
    std::string port_;
    std::unique_ptr<SpawnedProcess> server_;
    std::vector<std::unique_ptr<Terminal>> terminals_;
    std::thread reader_;
    std::atomic<bool> stop_reading_{false};
    mutable std::mutex screen_lock_;
};


}  // namespace testing_support
