#pragma once
// The real Claude Code CLI against the stand-in model server (stand_in_model.mjs), for
// end-to-end tests: a temporary HOME whose ~/.claude.json has onboarding done and the project
// trusted, a project directory to run in, the server started on loopback, and every request
// it logged. Everything started here is ended by its id when the object goes.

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

namespace testing_support {

// The CLI the project's set-up installs, or "" when it is missing (run `make clients`).
std::filesystem::path claude_cli();

class ClaudeSession {
public:
    // `root` is a fresh directory of the test's own (the HOME and the project go below it).
    // `script` is the stand-in's script (see stand_in_model.mjs). Check ready() afterwards.
    ClaudeSession(const std::filesystem::path& root, const nlohmann::json& script);
    ~ClaudeSession();
    ClaudeSession(const ClaudeSession&) = delete;
    ClaudeSession& operator=(const ClaudeSession&) = delete;

    // "" when the CLI and the server are ready, else why not.
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& project() const { return project_; }

    // Rewrites the stand-in's script; it reads the script afresh at every request.
    void set_script(const nlohmann::json& script) const;
    // Runs `mirl hook install` (with `args`) in the project with this HOME; its exit status.
    int install_hooks(const std::vector<std::string>& args = {}) const;

    // The whole environment a session runs with: HOME, the test's VESK_HOME, the model server,
    // mirl on PATH, plus `extra`.
    std::vector<std::string> environment(const std::vector<std::string>& extra) const;
    // Runs `claude -p PROMPT ARGS...` to its end (bounded); its exit status, or nullopt when it
    // had to be killed. Its output goes to `output()`.
    std::optional<int> run_print(const std::string& prompt, const std::vector<std::string>& env = {},
                                 const std::vector<std::string>& args = {});
    std::filesystem::path output() const { return root_ / "claude.out"; }

    // Starts an interactive session in a pseudo-terminal; what it draws is read and dropped.
    bool start_interactive(const std::vector<std::string>& env = {});
    // Types `text` and Enter into the interactive session.
    void type(const std::string& text) const;
    // Ends the interactive session (its process, by its id).
    void end_interactive();
    // What the interactive session drew, most recent last (the last 64 KiB).
    std::string screen() const;

    // The logged requests, oldest first (lines {"method","path","tools","body"}).
    std::vector<nlohmann::json> requests() const;
    // The logged requests of the session's own turns (those that carry tools).
    std::vector<nlohmann::json> turn_requests() const;
    // How many logged requests with tools hold `text` anywhere in their body.
    int turn_requests_holding(const std::string& text) const;

private:
    // `/usr/bin/env -i -C PROJECT VARIABLES... ARGV...`: runs argv in the project with the
    // session's environment (environment(env)) and nothing of the test's.
    std::vector<std::string> command(const std::vector<std::string>& argv, const std::vector<std::string>& env) const;

    std::filesystem::path root_;
    std::filesystem::path home_;
    std::filesystem::path project_;
    std::filesystem::path log_;
    std::filesystem::path script_;
    std::string failure_;
    std::string port_;
    std::unique_ptr<SpawnedProcess> server_;
    std::unique_ptr<SpawnedProcess> interactive_;
    common::Fd terminal_;
    std::thread reader_;
    std::atomic<bool> stop_reading_{false};
    std::string screen_;
    mutable std::mutex screen_lock_;
};

}  // namespace testing_support
