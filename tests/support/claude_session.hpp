#pragma once
// The real Claude Code CLI against the stand-in model server (stand_in_model.mjs), for
// end-to-end tests: a client session (client_session.hpp) whose ~/.claude.json has onboarding
// done and the project trusted.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/client_session.hpp"

namespace testing_support {

// The CLI the project's set-up installs, or "" when it is missing (run `make clients`).
std::filesystem::path claude_cli();

class ClaudeSession : public ClientSession {
public:
    // `root` is a fresh directory of the test's own (the HOME and the project go below it).
    // `script` is the stand-in's script (see stand_in_model.mjs). Check failure() afterwards.
    ClaudeSession(const std::filesystem::path& root, const nlohmann::json& script);

    // Runs `mirl hook install` (with `args`) in the project with this HOME; its exit status.
    int install_hooks(const std::vector<std::string>& args = {}) const;

    // Runs `claude -p PROMPT ARGS...` to its end (bounded); its exit status, or nullopt when it
    // had to be killed. Its output goes to `output()`.
    std::optional<int> run_print(const std::string& prompt, const std::vector<std::string>& env = {},
                                 const std::vector<std::string>& args = {});

    // Starts an interactive session in a pseudo-terminal; what it draws is read and dropped.
    bool start_interactive(const std::vector<std::string>& env = {});
    // Types `text` and Enter into the interactive session.
    void type(const std::string& text) const;
};

}  // namespace testing_support
