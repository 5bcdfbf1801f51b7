#include "support/gemini_session.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace testing_support {

namespace fs = std::filesystem;

fs::path gemini_cli() {
    const fs::path cli = fs::path(MIRL_CLIENTS_DIR) / "@google" / "gemini-cli" / "bundle" / "gemini.js";
    std::error_code ec;
    return fs::is_regular_file(cli, ec) ? cli : fs::path();
}

GeminiSession::GeminiSession(const fs::path& root, const nlohmann::json& script)
    : ClientSession(root, "gemini", "turn") {
    if (gemini_cli().empty()) {
        failure_ = "the Gemini CLI is not installed under " MIRL_CLIENTS_DIR "; run `make clients`";
        return;
    }
    make_directories(script);
    // The key chosen and every folder trusted, so that nothing asks before the first prompt.
    const nlohmann::json settings = {
        {"security", {{"auth", {{"selectedType", "gemini-api-key"}}}, {"folderTrust", {{"enabled", false}}}}},
        {"general", {{"enableAutoUpdate", false}, {"enableAutoUpdateNotification", false}}},
        {"privacy", {{"usageStatisticsEnabled", false}}},
        {"model", {{"name", "gemini-2.5-flash"}}},
    };
    // With comments, as the CLI reads them: install edits around them.
    write_file(home_ / ".gemini" / "settings.json", "// the tests' settings\n" + settings.dump(2) + " /* end */");
    // The port is known only once the server runs, so the client's environment, which carries it
    // in the base URL, is filled afterwards and stays unset here when the start fails.
    if (!start_stand_in("stand_in_gemini.mjs")) return;
    client_env_ = {
        "GEMINI_API_KEY=stand-in-key",
        "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:" + port_,
        "GEMINI_CLI_NO_RELAUNCH=true",
    };
}

int GeminiSession::install_hooks(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"hook", "install", "gemini"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_mirl(args, "install.out");
}

std::optional<int> GeminiSession::run_print(const std::string& prompt, const std::vector<std::string>& env,
                                            const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"node", gemini_cli().string(), "-p", prompt};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_to_end(argv, env);
}

bool GeminiSession::start_interactive(const std::vector<std::string>& env) {
    // start_terminal() gives an index, with SIZE_MAX standing for a failed start. Index 0 is a
    // success, so the value itself cannot serve as the bool.
    return start_terminal({"node", gemini_cli().string()}, env) != SIZE_MAX;
}

bool GeminiSession::start_agent(const std::string& id) {
    const fs::path program = fs::path(MIRL_CLIENTS_DIR) / ".bin" / "gemini";
    return start_terminal({MIRL_CLI_PATH, "run", id, "--", program.string()}, {}) != SIZE_MAX;
}

void GeminiSession::type(const std::string& text) const {
    // Only the first terminal is typed into; with none started, the call does nothing.
    const Terminal* session = terminal(0);
    if (session == nullptr) return;
    session->write(text);
    // An Enter that comes right behind the text is taken as part of a paste, a new line: it goes
    // once the text is drawn and the input has settled.
    (void)eventually([&] { return screen().find(text) != std::string::npos; }, std::chrono::seconds(10));
    ::usleep(1000 * 1000);
    // A terminal sends a carriage return for Enter, not a newline. It goes out even when the text
    // was not seen within ten seconds, so a test notices the failure by what follows and not here.
    session->write("\r");
}

std::size_t GeminiSession::occurrences_in_last_turn(const std::string& text) const {
    const auto turns = turn_requests();
    // The search runs over serialised JSON, so text must be given as it looks there: a quote
    // appears with a backslash before it, and a line break as a backslash and an n. Before any
    // turn the count is 0.
    return turns.empty() ? 0 : occurrences(turns.back()["body"].dump(), text);
}

}  // namespace testing_support
