#include "support/codex_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kApiKey = "sk-stand-in-key";
constexpr std::size_t kScreenKept = 64 * 1024;

}  // namespace

fs::path codex_cli() {
    const fs::path cli = fs::path(MIRL_CLIENTS_DIR) / "@openai" / "codex-linux-x64" / "vendor" /
                         "x86_64-unknown-linux-musl" / "bin" / "codex";
    std::error_code ec;
    return fs::is_regular_file(cli, ec) ? cli : fs::path();
}

CodexSession::CodexSession(const fs::path& root, const nlohmann::json& script)
    : root_(root), home_(root / "home"), codex_home_(root / "codex-home"), project_(root / "project"),
      log_(root / "requests.jsonl"), script_(root / "script.json") {
    if (codex_cli().empty()) {
        failure_ = "the Codex CLI is not installed under " MIRL_CLIENTS_DIR "; run `make clients`";
        return;
    }
    fs::create_directories(home_);
    fs::create_directories(codex_home_);
    fs::create_directories(project_);
    set_script(script);
    // The model's shell tool runs a login shell, which takes PATH from the profile.
    write_file(home_ / ".profile", "PATH=\"" + fs::path(MIRL_CLI_PATH).parent_path().string() + ":$PATH\"\n");

    const fs::path port_file = root / "model.port";
    server_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"/usr/bin/env", "node", std::string(MIRL_TESTS_DIR) + "/support/stand_in_model.mjs",
                                 "--log", log_.string(), "--script", script_.string()},
        std::vector<std::string>{}, port_file);
    const bool started = eventually([&] {
        const std::string text = read_file(port_file);
        if (text.empty() || text.back() != '\n') return false;
        port_ = text.substr(0, text.size() - 1);
        return true;
    }, std::chrono::seconds(20));
    if (!started) {
        failure_ = "the stand-in model server did not start: " + read_file(port_file);
        return;
    }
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

CodexSession::~CodexSession() {
    end_interactive();
    end_daemons();
    server_.reset();
}

void CodexSession::end_daemons() const {
    // Only a process whose command line runs a program under this CODEX_HOME is ours to end.
    const fs::path daemons = codex_home_ / "app-server-daemon";
    std::error_code ec;
    for (int round = 0; round < 2; ++round) {
        for (const auto& entry : fs::directory_iterator(daemons, ec)) {
            if (entry.path().extension() != ".pid") continue;
            const auto record = nlohmann::json::parse(read_file(entry.path()), nullptr, false);
            if (!record.is_object() || !record.contains("pid") || !record["pid"].is_number_integer()) continue;
            const pid_t pid = record["pid"].get<pid_t>();
            if (pid <= 1) continue;
            const std::string args = read_file("/proc/" + std::to_string(pid) + "/cmdline");
            if (args.find(codex_home_.string()) == std::string::npos) continue;
            ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
        }
        if (round == 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

void CodexSession::set_script(const nlohmann::json& script) const {
    const fs::path temp = script_.string() + ".tmp";
    write_file(temp, script.dump());
    fs::rename(temp, script_);
}

std::vector<std::string> CodexSession::environment(const std::vector<std::string>& extra) const {
    const fs::path mirl_dir = fs::path(MIRL_CLI_PATH).parent_path();
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {
        "HOME=" + home_.string(),
        "CODEX_HOME=" + codex_home_.string(),
        std::string("STANDIN_API_KEY=") + kApiKey,
        "PATH=" + mirl_dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
    };
    if (const char* home = std::getenv("VESK_HOME"); home != nullptr) env.push_back(std::string("VESK_HOME=") + home);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<std::string> CodexSession::command(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env) const {
    std::vector<std::string> full = {"/usr/bin/env", "-i", "-C", project_.string()};
    for (const std::string& entry : environment(env)) full.push_back(entry);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

int CodexSession::mirl_hook(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {MIRL_CLI_PATH, "hook"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnedProcess run(command(argv, {}), {}, root_ / "hook.out");
    return run.wait_exit(std::chrono::seconds(30)).value_or(-1);
}

std::optional<int> CodexSession::run_exec(const std::string& prompt, const std::vector<std::string>& env,
                                          const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = prefix;
    for (const std::string& word : {codex_cli().string(), std::string("exec"), std::string("--skip-git-repo-check"), prompt})
        argv.push_back(word);
    SpawnedProcess codex(command(argv, env), {}, output());
    codex.close_stdin();
    return codex.wait_exit(std::chrono::seconds(120));
}

std::size_t CodexSession::start_interactive(const std::vector<std::string>& env, const std::vector<std::string>& prefix) {
    auto terminal = std::make_unique<Terminal>();
    terminal->master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    const int master = terminal->master.get();
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return SIZE_MAX;
    const char* slave = ::ptsname(master);
    if (slave == nullptr) return SIZE_MAX;
    winsize size{.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
    (void)::ioctl(master, TIOCSWINSZ, &size);
    std::vector<std::string> full_env = env;
    full_env.push_back("TERM=xterm-256color");
    std::vector<std::string> argv = prefix;
    argv.push_back(codex_cli().string());
    terminal->process = std::make_unique<SpawnedProcess>(command(argv, full_env), std::vector<std::string>{},
                                                         fs::path(), fs::path(slave));
    if (reader_.joinable()) {
        stop_reading_ = true;
        reader_.join();
    }
    {
        std::lock_guard lock(screen_lock_);
        terminals_.push_back(std::move(terminal));
    }
    // Each session blocks once its terminal's buffer is full: read what they draw all along.
    stop_reading_ = false;
    reader_ = std::thread([this] {
        char buffer[4096];
        while (!stop_reading_) {
            std::vector<pollfd> fds;
            {
                std::lock_guard lock(screen_lock_);
                for (const auto& t : terminals_) fds.push_back({.fd = t->master.get(), .events = POLLIN, .revents = 0});
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            bool idle = true;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) continue;
                idle = false;
                std::lock_guard lock(screen_lock_);
                std::string& screen = terminals_[i]->screen;
                screen.append(buffer, static_cast<std::size_t>(got));
                if (screen.size() > kScreenKept) screen.erase(0, screen.size() - kScreenKept);
            }
            // A side that has gone polls readable for ever: nothing to read until it is ended.
            if (idle) ::usleep(100 * 1000);
        }
    });
    return terminals_.size() - 1;
}

std::string CodexSession::screen(std::size_t index) const {
    std::lock_guard lock(screen_lock_);
    return index < terminals_.size() ? terminals_[index]->screen : std::string();
}

void CodexSession::end_interactive() {
    for (auto& terminal : terminals_) terminal->process.reset();  // SIGTERM, then SIGKILL, to its pid
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
    terminals_.clear();
}

nlohmann::json CodexSession::list_hooks() const {
    const fs::path out = root_ / "app-server.out";
    const nlohmann::json requests[] = {
        {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "mirl-test"}, {"version", "1"}}}}}},
        {{"jsonrpc", "2.0"}, {"method", "initialized"}},
        {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "hooks/list"}, {"params", {{"cwds", {project_.string()}}}}},
    };
    SpawnedProcess server(command({codex_cli().string(), "app-server"}, {}), {}, out);
    for (const auto& request : requests) (void)server.write_stdin(request.dump() + "\n");
    nlohmann::json found;
    eventually([&] {
        std::ifstream log(out);
        std::string line;
        while (std::getline(log, line)) {
            auto answer = nlohmann::json::parse(line, nullptr, false);
            if (answer.is_object() && answer.value("id", 0) == 2 && answer.contains("result")) {
                found = answer["result"]["data"][0]["hooks"];
                return true;
            }
        }
        return false;
    }, std::chrono::seconds(30));
    return found;
}

std::vector<nlohmann::json> CodexSession::requests() const {
    std::vector<nlohmann::json> found;
    std::ifstream log(log_);
    std::string line;
    while (std::getline(log, line)) {
        auto request = nlohmann::json::parse(line, nullptr, false);
        if (!request.is_discarded()) found.push_back(std::move(request));
    }
    return found;
}

std::vector<nlohmann::json> CodexSession::turn_requests() const {
    std::vector<nlohmann::json> found;
    for (auto& request : requests())
        if (request.value("tools", false)) found.push_back(std::move(request));
    return found;
}

int CodexSession::turn_requests_holding(const std::string& text) const {
    const std::string escaped = nlohmann::json(text).dump();
    const std::string needle = escaped.substr(1, escaped.size() - 2);
    int count = 0;
    for (const auto& request : turn_requests())
        if (request["body"].dump().find(needle) != std::string::npos) ++count;
    return count;
}

}  // namespace testing_support
