#include "support/codex_session.hpp"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include "support/spawned_process.hpp"
#include "support/temp_home.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kApiKey = "sk-stand-in-key";

}  // namespace

fs::path codex_cli() {
    const fs::path cli = fs::path(MIRL_CLIENTS_DIR) / "@openai" / "codex-linux-x64" / "vendor" /
                         "x86_64-unknown-linux-musl" / "bin" / "codex";
    std::error_code ec;
    // The error_code overload keeps a missing directory from throwing: it counts as no CLI, and
    // the caller sees an empty path.
    return fs::is_regular_file(cli, ec) ? cli : fs::path();
}

CodexSession::CodexSession(const fs::path& root, const nlohmann::json& script)
    : ClientSession(root, "codex", "tools"), codex_home_(root / "codex-home") {
    if (codex_cli().empty()) {
        failure_ = "the Codex CLI is not installed under " MIRL_CLIENTS_DIR "; run `make clients`";
        return;
    }
    make_directories(script);
    fs::create_directories(codex_home_);
    // The model's shell tool runs a login shell, which takes PATH from the profile.
    write_file(home_ / ".profile", "PATH=\"" + fs::path(MIRL_CLI_PATH).parent_path().string() + ":$PATH\"\n");
    // The server must be up before the config is written, since port_ goes into base_url. When it
    // does not start, neither client_env_ nor the config is set here.
    if (!start_stand_in("stand_in_model.mjs")) return;
    client_env_ = {"CODEX_HOME=" + codex_home_.string(), std::string("STANDIN_API_KEY=") + kApiKey};
    // The stand-in as the provider, no approval asked, the project trusted: the interactive UI
    // then opens at its prompt with no login or trust screen.
    write_file(config(), "model = \"stand-in\"\n"
                         "model_provider = \"standin\"\n"
                         "approval_policy = \"never\"\n"
                         "sandbox_mode = \"danger-full-access\"\n"
                         "\n"
                         "[model_providers.standin]\n"
                         "name = \"standin\"\n"
                         "base_url = \"http://127.0.0.1:" + port_ + "/v1\"\n"
                         "wire_api = \"responses\"\n"
                         "env_key = \"STANDIN_API_KEY\"\n"
                         "\n"
                         "[projects.\"" + project_.string() + "\"]\n"
                         "trust_level = \"trusted\"\n");
}

// Terminals end before the sweep, because a daemon that a live client started after it would be
// missed. codex_home_ is still valid here: members are destroyed after the destructor's body.
CodexSession::~CodexSession() {
    end_interactive();
    end_daemons();
}

void CodexSession::end_daemons() const {
    // Only a process whose command line runs a program under this CODEX_HOME is ours to end.
    const fs::path daemons = codex_home_ / "app-server-daemon";
    std::error_code ec;
    // Round 0 sends SIGTERM and then allows half a second; round 1 sends SIGKILL to what remains.
    // Each round reads the records and command lines afresh, so a pid that has passed to an
    // unrelated program in between is not killed on the strength of the first look.
    for (int round = 0; round < 2; ++round) {
        // With no daemon directory, the error_code form yields an empty range, so the loop does
        // nothing.
        for (const auto& entry : fs::directory_iterator(daemons, ec)) {
            if (entry.path().extension() != ".pid") continue;
            // Parsing without exceptions turns a half-written record into a discarded value, which
            // fails is_object() and is skipped.
            const auto record = nlohmann::json::parse(read_file(entry.path()), nullptr, false);
            if (!record.is_object() || !record.contains("pid") || !record["pid"].is_number_integer()) continue;
            const pid_t pid = record["pid"].get<pid_t>();
            // kill() takes 0 and negative numbers as process groups or as every process it may
            // signal, and 1 is init, so none of these may reach it.
            if (pid <= 1) continue;
            const std::string args = read_file("/proc/" + std::to_string(pid) + "/cmdline");
            if (args.find(codex_home_.string()) == std::string::npos) continue;
            ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
        }
        if (round == 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

int CodexSession::mirl_hook(const std::vector<std::string>& args, const std::vector<std::string>& env) const {
    std::vector<std::string> argv = {"hook"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_mirl(argv, "hook.out", env);
}

std::optional<int> CodexSession::run_exec(const std::string& prompt, const std::vector<std::string>& env,
                                          const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    // The prompt stays a single argument whatever spaces it holds. A prefix of {"mirl", "run",
    // "a", "--"} gives mirl run a -- codex exec --skip-git-repo-check PROMPT.
    for (const std::string& word : {codex_cli().string(), std::string("exec"), std::string("--skip-git-repo-check"), prompt})
        argv.push_back(word);
    return run_to_end(argv, env);
}

std::size_t CodexSession::start_interactive(const std::vector<std::string>& env, const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    argv.push_back(codex_cli().string());
    return start_terminal(argv, env);
}

nlohmann::json CodexSession::list_hooks(const std::vector<std::string>& env) const {
    const auto results = app_server({{{"method", "hooks/list"}, {"params", {{"cwds", {project_.string()}}}}}}, env);
    // One request always gives one result, so front() is valid; a timeout or an error answer left
    // null there, which the next check passes on.
    const nlohmann::json& result = results.front();
    if (!result.is_object()) return nullptr;
    // Only one directory was asked about, so its hooks are in the first entry of data.
    return result["data"][0]["hooks"];
}

std::vector<nlohmann::json> CodexSession::app_server(const std::vector<nlohmann::json>& requests,
                                                     const std::vector<std::string>& env) const {
    const fs::path out = root_ / "app-server.out";
    // The output is appended to: an earlier server's answers must not stand for this one's.
    std::error_code ec;
    fs::remove(out, ec);
    SpawnedProcess server(command({codex_cli().string(), "app-server"}, env), {}, out);
    (void)server.write_stdin(nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                            {"params", {{"clientInfo", {{"name", "mirl-test"}, {"version", "1"}}}}}}
                                 .dump() +
                             "\n" + nlohmann::json{{"jsonrpc", "2.0"}, {"method", "initialized"}}.dump() + "\n");
    std::vector<nlohmann::json> results;
    for (const nlohmann::json& request : requests) {
        // Id 1 belongs to initialize, whose answer is not waited for. The requests follow from 2:
        // with no results yet the id is 0 + 2, with one it is 3. A timeout still adds a result, so
        // ids are not reused.
        const int id = static_cast<int>(results.size()) + 2;
        nlohmann::json message = request;
        message["jsonrpc"] = "2.0";
        message["id"] = id;
        (void)server.write_stdin(message.dump() + "\n");
        // The next request only once this one is answered: a write's effect shows in the next.
        nlohmann::json found;
        // Each attempt reopens the file and reads it from the top, so a line that was incomplete
        // last time is seen whole later. If the 30 seconds run out, found stays null and the next
        // request is sent all the same.
        eventually([&] {
            std::ifstream log(out);
            std::string line;
            while (std::getline(log, line)) {
                auto answer = nlohmann::json::parse(line, nullptr, false);
                // Notifications carry no id and get 0, which no request uses. Asking for result or
                // error also rules out a message that merely has the same id, such as a request
                // from the server.
                if (answer.is_object() && answer.value("id", 0) == id && (answer.contains("result") || answer.contains("error"))) {
                    // An error answer has no result, so it becomes null, just like a timeout.
                    found = answer.value("result", nlohmann::json());
                    return true;
                }
            }
            return false;
        }, std::chrono::seconds(30));
        results.push_back(found);
    }
    return results;
}

}  // namespace testing_support
