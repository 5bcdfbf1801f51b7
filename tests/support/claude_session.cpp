#include "support/claude_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/temp_home.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// At most 20 characters: the CLI remembers an approved key by its last 20.
constexpr const char* kApiKey = "sk-stand-in-key";
constexpr std::size_t kScreenKept = 64 * 1024;

}  // namespace

fs::path claude_cli() {
    const fs::path cli = fs::path(MIRL_CLIENTS_DIR) / "@anthropic-ai" / "claude-code-linux-x64" / "claude";
    std::error_code ec;
    return fs::is_regular_file(cli, ec) ? cli : fs::path();
}

ClaudeSession::ClaudeSession(const fs::path& root, const nlohmann::json& script)
    : root_(root), home_(root / "home"), project_(root / "project"), log_(root / "requests.jsonl"),
      script_(root / "script.json") {
    if (claude_cli().empty()) {
        failure_ = "the Claude Code CLI is not installed under " MIRL_CLIENTS_DIR "; run `make clients`";
        return;
    }
    fs::create_directories(home_);
    fs::create_directories(project_);
    set_script(script);
    // Onboarding done, the key approved and the project trusted: otherwise an interactive
    // session asks first, and hooks from settings files do not run in an untrusted project.
    const nlohmann::json state = {
        {"hasCompletedOnboarding", true},
        {"lastOnboardingVersion", "2.1.328"},
        {"customApiKeyResponses", {{"approved", {kApiKey}}, {"rejected", nlohmann::json::array()}}},
        {"projects", {{project_.string(), {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}}},
    };
    write_file(home_ / ".claude.json", state.dump(2));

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
    if (!started) failure_ = "the stand-in model server did not start: " + read_file(port_file);
}

ClaudeSession::~ClaudeSession() {
    end_interactive();
    server_.reset();
}

void ClaudeSession::set_script(const nlohmann::json& script) const {
    const fs::path temp = script_.string() + ".tmp";
    write_file(temp, script.dump());
    fs::rename(temp, script_);
}

std::vector<std::string> ClaudeSession::environment(const std::vector<std::string>& extra) const {
    const fs::path mirl_dir = fs::path(MIRL_CLI_PATH).parent_path();
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {
        "HOME=" + home_.string(),
        "ANTHROPIC_BASE_URL=http://127.0.0.1:" + port_,
        std::string("ANTHROPIC_API_KEY=") + kApiKey,
        "DISABLE_AUTOUPDATER=1",
        "DISABLE_TELEMETRY=1",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
        "PATH=" + mirl_dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
    };
    if (const char* home = std::getenv("VESK_HOME"); home != nullptr) env.push_back(std::string("VESK_HOME=") + home);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<std::string> ClaudeSession::command(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env) const {
    // env(1) sets the whole environment itself: given to the spawn beside our own, a second
    // HOME would lose to ours and the CLI would write to the real home, and variables of a
    // Claude Code session the tests may run in would reach the CLI under test.
    std::vector<std::string> full = {"/usr/bin/env", "-i", "-C", project_.string()};
    for (const std::string& entry : environment(env)) full.push_back(entry);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

int ClaudeSession::install_hooks(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = command({MIRL_CLI_PATH, "hook", "install"}, {});
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnedProcess install(argv, {}, root_ / "install.out");
    return install.wait_exit(std::chrono::seconds(30)).value_or(-1);
}

std::optional<int> ClaudeSession::run_print(const std::string& prompt, const std::vector<std::string>& env,
                                            const std::vector<std::string>& args) {
    std::vector<std::string> argv = command({claude_cli().string(), "-p", prompt}, env);
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnedProcess claude(argv, {}, output());
    claude.close_stdin();
    return claude.wait_exit(std::chrono::seconds(120));
}

bool ClaudeSession::start_interactive(const std::vector<std::string>& env) {
    terminal_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal_.valid() || ::grantpt(terminal_.get()) != 0 || ::unlockpt(terminal_.get()) != 0) return false;
    const char* slave = ::ptsname(terminal_.get());
    if (slave == nullptr) return false;
    winsize size{.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
    (void)::ioctl(terminal_.get(), TIOCSWINSZ, &size);  // best effort: the CLI draws for 80x24 without it
    std::vector<std::string> full_env = env;
    full_env.push_back("TERM=xterm-256color");
    interactive_ = std::make_unique<SpawnedProcess>(command({claude_cli().string()}, full_env),
                                                    std::vector<std::string>{}, fs::path(), fs::path(slave));
    // The session blocks once its terminal's buffer is full: read what it draws all along.
    stop_reading_ = false;
    reader_ = std::thread([this] {
        char buffer[4096];
        while (!stop_reading_) {
            pollfd in{.fd = terminal_.get(), .events = POLLIN, .revents = 0};
            if (::poll(&in, 1, 100) <= 0) continue;
            const ssize_t got = ::read(terminal_.get(), buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                ::usleep(100 * 1000);  // the other side has gone: nothing to read until it is ended
                continue;
            }
            std::lock_guard lock(screen_lock_);
            screen_.append(buffer, static_cast<std::size_t>(got));
            if (screen_.size() > kScreenKept) screen_.erase(0, screen_.size() - kScreenKept);
        }
    });
    return true;
}

void ClaudeSession::type(const std::string& text) const {
    // Best effort: a failed write shows in the requests the test then waits for.
    (void)!::write(terminal_.get(), text.data(), text.size());
    ::usleep(200 * 1000);  // the CLI reads a pasted line and Enter differently
    (void)!::write(terminal_.get(), "\r", 1);
}

void ClaudeSession::end_interactive() {
    if (interactive_) interactive_.reset();  // SIGTERM, then SIGKILL, to its pid
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
    terminal_.reset();
}

std::string ClaudeSession::screen() const {
    std::lock_guard lock(screen_lock_);
    return screen_;
}

std::vector<nlohmann::json> ClaudeSession::requests() const {
    std::vector<nlohmann::json> found;
    std::ifstream log(log_);
    std::string line;
    while (std::getline(log, line)) {
        auto request = nlohmann::json::parse(line, nullptr, false);
        if (!request.is_discarded()) found.push_back(std::move(request));
    }
    return found;
}

std::vector<nlohmann::json> ClaudeSession::turn_requests() const {
    std::vector<nlohmann::json> found;
    for (auto& request : requests())
        if (request.value("tools", false)) found.push_back(std::move(request));
    return found;
}

int ClaudeSession::turn_requests_holding(const std::string& text) const {
    int count = 0;
    for (const auto& request : turn_requests())
        if (request["body"].dump().find(nlohmann::json(text).dump().substr(1, nlohmann::json(text).dump().size() - 2)) !=
            std::string::npos)
            ++count;
    return count;
}

}  // namespace testing_support
