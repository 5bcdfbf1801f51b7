#include "support/claude_session.hpp"

#include <unistd.h>

#include <cstdint>

#include "support/temp_home.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// At most 20 characters: the CLI remembers an approved key by its last 20.
constexpr const char* kApiKey = "sk-stand-in-key";

}  // namespace

fs::path claude_cli() {
    const fs::path cli = fs::path(MIRL_CLIENTS_DIR) / "@anthropic-ai" / "claude-code-linux-x64" / "claude";
    std::error_code ec;
    return fs::is_regular_file(cli, ec) ? cli : fs::path();
}

ClaudeSession::ClaudeSession(const fs::path& root, const nlohmann::json& script)
    : ClientSession(root, "claude", "tools") {
    if (claude_cli().empty()) {
        failure_ = "the Claude Code CLI is not installed under " MIRL_CLIENTS_DIR "; run `make clients`";
        return;
    }
    make_directories(script);
    // Onboarding done, the key approved and the project trusted: otherwise an interactive
    // session asks first, and hooks from settings files do not run in an untrusted project.
    const nlohmann::json state = {
        {"hasCompletedOnboarding", true},
        {"lastOnboardingVersion", "2.1.328"},
        {"customApiKeyResponses", {{"approved", {kApiKey}}, {"rejected", nlohmann::json::array()}}},
        {"projects", {{project_.string(), {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}}},
    };
    write_file(home_ / ".claude.json", state.dump(2));
    if (!start_stand_in("stand_in_model.mjs")) return;
    client_env_ = {
        "ANTHROPIC_BASE_URL=http://127.0.0.1:" + port_,
        std::string("ANTHROPIC_API_KEY=") + kApiKey,
        "DISABLE_AUTOUPDATER=1",
        "DISABLE_TELEMETRY=1",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
    };
}

int ClaudeSession::install_hooks(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"hook", "install"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_mirl(argv, "install.out");
}

std::optional<int> ClaudeSession::run_print(const std::string& prompt, const std::vector<std::string>& env,
                                            const std::vector<std::string>& args) {
    std::vector<std::string> argv = {claude_cli().string(), "-p", prompt};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_to_end(argv, env);
}

bool ClaudeSession::start_interactive(const std::vector<std::string>& env) {
    return start_terminal({claude_cli().string()}, env) != SIZE_MAX;
}

void ClaudeSession::type(const std::string& text) const {
    const Terminal* session = terminal(0);
    if (session == nullptr) return;
    session->write(text);
    ::usleep(200 * 1000);  // the CLI reads a pasted line and Enter differently
    session->write("\r");
}

}  // namespace testing_support
