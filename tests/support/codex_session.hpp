#pragma once
// The real Codex CLI against the stand-in model server (stand_in_model.mjs, Responses API),
// for end-to-end tests: a client session (client_session.hpp) with a CODEX_HOME whose
// config.toml names the stand-in as the model provider and trusts the project. Besides what a
// client session ends, the app-server daemons Codex started under this CODEX_HOME are ended
// when the object goes (by the pids it recorded, once their command lines show them ours).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/client_session.hpp"
#include "support/occurrences.hpp"

namespace testing_support {

// The Codex CLI the project's set-up installs (its native program), or "" when missing.
std::filesystem::path codex_cli();

class CodexSession : public ClientSession {
public:
    // `root` is a fresh directory of the test's own. `script` is the stand-in's script.
    CodexSession(const std::filesystem::path& root, const nlohmann::json& script);
    ~CodexSession();

    const std::filesystem::path& codex_home() const { return codex_home_; }
    std::filesystem::path config() const { return codex_home_ / "config.toml"; }

    // Runs `mirl hook ARGS...` (e.g. install codex) with this HOME and CODEX_HOME (or what
    // `env` sets instead); its status.
    int mirl_hook(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const;

    // Runs `codex exec PROMPT` (or `prefix... codex exec PROMPT`, e.g. under `mirl run`) to its
    // end (bounded); its status, or nullopt when it had to be killed. Output in output().
    std::optional<int> run_exec(const std::string& prompt, const std::vector<std::string>& env = {},
                                const std::vector<std::string>& prefix = {});

    // Starts `prefix... codex` interactively in a pseudo-terminal of its own (several may run).
    // Returns its index.
    std::size_t start_interactive(const std::vector<std::string>& env = {}, const std::vector<std::string>& prefix = {});

    // Asks `codex app-server` for hooks/list in the project: the list of hooks (key,
    // currentHash, trustStatus...), or null when it did not answer in time.
    nlohmann::json list_hooks(const std::vector<std::string>& env = {}) const;
    // Sends `codex app-server` the JSON-RPC requests {"method", "params"} after its
    // initialisation, one at a time; the result of each, in order (null for one that failed
    // or did not answer in time).
    std::vector<nlohmann::json> app_server(const std::vector<nlohmann::json>& requests,
                                           const std::vector<std::string>& env = {}) const;

private:
    void end_daemons() const;

    std::filesystem::path codex_home_;
};

}  // namespace testing_support
