#pragma once
// The real Gemini CLI against the stand-in Gemini API (stand_in_gemini.mjs), for end-to-end
// tests: a client session (client_session.hpp) whose ~/.gemini/settings.json picks the API
// key, trusts every folder and turns off updates and statistics.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/client_session.hpp"
#include "support/occurrences.hpp"

namespace testing_support {

// The CLI the project's set-up installs, or "" when it is missing (run `make clients`).
std::filesystem::path gemini_cli();

class GeminiSession : public ClientSession {
public:
    // `root` is a fresh directory of the test's own (the HOME and the project go below it).
    // `script` is the stand-in's script (see stand_in_gemini.mjs). Check failure() afterwards.
    GeminiSession(const std::filesystem::path& root, const nlohmann::json& script);

    // Runs `mirl hook install gemini` (with `extra` words, such as --wake) with this HOME; its
    // exit status.
    int install_hooks(const std::vector<std::string>& extra = {}) const;

    // Runs `gemini -p PROMPT ARGS...` to its end (bounded), standard input at its end; its exit
    // status, or nullopt when it had to be killed. Its output goes to `output()`.
    std::optional<int> run_print(const std::string& prompt, const std::vector<std::string>& env = {},
                                 const std::vector<std::string>& args = {});

    // Starts an interactive session in a pseudo-terminal; what it draws is read all along.
    bool start_interactive(const std::vector<std::string>& env = {});
    // Starts `mirl run ID -- gemini` in a pseudo-terminal, the CLI by the name its package
    // gives it (so that the wrapper knows it for Gemini CLI's).
    bool start_agent(const std::string& id);
    // Types `text`, then Enter on its own.
    void type(const std::string& text) const;

    // How many times `text` occurs in the body of the last turn request, which carries the
    // whole conversation.
    std::size_t occurrences_in_last_turn(const std::string& text) const;
};

}  // namespace testing_support
