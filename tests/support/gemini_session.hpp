#pragma once
// The real Gemini CLI against the stand-in Gemini API (stand_in_gemini.mjs), for end-to-end
// tests: a temporary HOME whose ~/.gemini/settings.json picks the API key, trusts every folder
// and turns off updates and statistics, a project directory to run in, the server started on
// loopback, and every request it logged. Everything started here is ended by its id when the
// object goes.

#include <atomic>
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

// The CLI the project's set-up installs, or "" when it is missing (run `make clients`).
std::filesystem::path gemini_cli();

class GeminiSession {
public:
    // `root` is a fresh directory of the test's own (the HOME and the project go below it).
    // `script` is the stand-in's script (see stand_in_gemini.mjs). Check failure() afterwards.
    GeminiSession(const std::filesystem::path& root, const nlohmann::json& script);
    ~GeminiSession();
    GeminiSession(const GeminiSession&) = delete;
    GeminiSession& operator=(const GeminiSession&) = delete;

    // "" when the CLI and the server are ready, else why not.
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& project() const { return project_; }

    void set_script(const nlohmann::json& script) const;
    // Runs `mirl hook install gemini` with this HOME; its exit status.
    int install_hooks() const;

    // The environment a session runs with: HOME, the test's VESK_HOME, the API's address and
    // key, the directory of the built mirl first on PATH, plus `extra`.
    std::vector<std::string> environment(const std::vector<std::string>& extra) const;
    // Runs `gemini -p PROMPT ARGS...` to its end (bounded), standard input at its end; its exit
    // status, or nullopt when it had to be killed. Its output goes to `output()`.
    std::optional<int> run_print(const std::string& prompt, const std::vector<std::string>& env = {},
                                 const std::vector<std::string>& args = {});
    std::filesystem::path output() const { return root_ / "gemini.out"; }

    // Starts an interactive session in a pseudo-terminal; what it draws is read all along.
    bool start_interactive(const std::vector<std::string>& env = {});
    // Types `text`, then Enter on its own.
    void type(const std::string& text) const;
    void end_interactive();
    // What the interactive session drew, most recent last (the last 64 KiB).
    std::string screen() const;

    // The logged requests, oldest first (lines {"method","path","turn","body"}).
    std::vector<nlohmann::json> requests() const;
    // The logged requests of the session's own turns.
    std::vector<nlohmann::json> turn_requests() const;
    // How many times `text` occurs in the body of the last turn request, which carries the
    // whole conversation.
    std::size_t occurrences_in_last_turn(const std::string& text) const;

private:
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
