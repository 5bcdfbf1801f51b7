#include "support/gemini_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kScreenKept = 64 * 1024;

}  // namespace

fs::path gemini_cli() {
    const fs::path cli = fs::path(MIRL_CLIENTS_DIR) / "@google" / "gemini-cli" / "bundle" / "gemini.js";
    std::error_code ec;
    return fs::is_regular_file(cli, ec) ? cli : fs::path();
}

GeminiSession::GeminiSession(const fs::path& root, const nlohmann::json& script)
    : root_(root), home_(root / "home"), project_(root / "project"), log_(root / "requests.jsonl"),
      script_(root / "script.json") {
    if (gemini_cli().empty()) {
        failure_ = "the Gemini CLI is not installed under " MIRL_CLIENTS_DIR "; run `make clients`";
        return;
    }
    fs::create_directories(home_ / ".gemini");
    fs::create_directories(project_);
    set_script(script);
    // The key chosen and every folder trusted, so that nothing asks before the first prompt.
    const nlohmann::json settings = {
        {"security", {{"auth", {{"selectedType", "gemini-api-key"}}}, {"folderTrust", {{"enabled", false}}}}},
        {"general", {{"enableAutoUpdate", false}, {"enableAutoUpdateNotification", false}}},
        {"privacy", {{"usageStatisticsEnabled", false}}},
        {"model", {{"name", "gemini-2.5-flash"}}},
    };
    write_file(home_ / ".gemini" / "settings.json", settings.dump(2));

    const fs::path port_file = root / "model.port";
    server_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"/usr/bin/env", "node", std::string(MIRL_TESTS_DIR) + "/support/stand_in_gemini.mjs",
                                 "--log", log_.string(), "--script", script_.string()},
        std::vector<std::string>{}, port_file);
    const bool started = eventually([&] {
        const std::string text = read_file(port_file);
        if (text.empty() || text.back() != '\n') return false;
        port_ = text.substr(0, text.size() - 1);
        return true;
    }, std::chrono::seconds(20));
    if (!started) failure_ = "the stand-in Gemini API did not start: " + read_file(port_file);
}

GeminiSession::~GeminiSession() {
    end_interactive();
    server_.reset();
}

void GeminiSession::set_script(const nlohmann::json& script) const {
    const fs::path temp = script_.string() + ".tmp";
    write_file(temp, script.dump());
    fs::rename(temp, script_);
}

std::vector<std::string> GeminiSession::environment(const std::vector<std::string>& extra) const {
    const fs::path mirl_dir = fs::path(MIRL_CLI_PATH).parent_path();
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {
        "HOME=" + home_.string(),
        "GEMINI_API_KEY=stand-in-key",
        "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:" + port_,
        "GEMINI_CLI_NO_RELAUNCH=true",
        // The model's shell tool must find this build's mirl by its name.
        "PATH=" + mirl_dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
    };
    if (const char* home = std::getenv("VESK_HOME"); home != nullptr) env.push_back(std::string("VESK_HOME=") + home);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<std::string> GeminiSession::command(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env) const {
    // env(1) sets the whole environment itself, so nothing of the test's own session (a
    // MIRL, a real HOME) reaches the CLI under test.
    std::vector<std::string> full = {"/usr/bin/env", "-i", "-C", project_.string()};
    for (const std::string& entry : environment(env)) full.push_back(entry);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

int GeminiSession::install_hooks() const {
    SpawnedProcess install(command({MIRL_CLI_PATH, "hook", "install", "gemini"}, {}), {}, root_ / "install.out");
    return install.wait_exit(std::chrono::seconds(30)).value_or(-1);
}

std::optional<int> GeminiSession::run_print(const std::string& prompt, const std::vector<std::string>& env,
                                            const std::vector<std::string>& args) {
    std::vector<std::string> argv = command({"node", gemini_cli().string(), "-p", prompt}, env);
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnedProcess gemini(argv, {}, output());
    gemini.close_stdin();
    return gemini.wait_exit(std::chrono::seconds(120));
}

bool GeminiSession::start_interactive(const std::vector<std::string>& env) {
    terminal_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal_.valid() || ::grantpt(terminal_.get()) != 0 || ::unlockpt(terminal_.get()) != 0) return false;
    const char* slave = ::ptsname(terminal_.get());
    if (slave == nullptr) return false;
    winsize size{.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
    (void)::ioctl(terminal_.get(), TIOCSWINSZ, &size);  // best effort: the CLI draws for 80x24 without it
    std::vector<std::string> full_env = env;
    full_env.push_back("TERM=xterm-256color");
    interactive_ = std::make_unique<SpawnedProcess>(command({"node", gemini_cli().string()}, full_env),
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

void GeminiSession::type(const std::string& text) const {
    // Best effort: a failed write shows in the requests the test then waits for.
    (void)!::write(terminal_.get(), text.data(), text.size());
    // An Enter that comes right behind the text is taken as part of a paste, a new line: it goes
    // once the text is drawn and the input has settled.
    (void)eventually([&] { return screen().find(text) != std::string::npos; }, std::chrono::seconds(10));
    ::usleep(1000 * 1000);
    (void)!::write(terminal_.get(), "\r", 1);
}

void GeminiSession::end_interactive() {
    if (interactive_) interactive_.reset();  // SIGTERM, then SIGKILL, to its pid
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
    terminal_.reset();
}

std::string GeminiSession::screen() const {
    std::lock_guard lock(screen_lock_);
    return screen_;
}

std::vector<nlohmann::json> GeminiSession::requests() const {
    std::vector<nlohmann::json> found;
    std::ifstream log(log_);
    std::string line;
    while (std::getline(log, line)) {
        auto request = nlohmann::json::parse(line, nullptr, false);
        if (!request.is_discarded()) found.push_back(std::move(request));
    }
    return found;
}

std::vector<nlohmann::json> GeminiSession::turn_requests() const {
    std::vector<nlohmann::json> found;
    for (auto& request : requests())
        if (request.value("turn", false)) found.push_back(std::move(request));
    return found;
}

std::size_t GeminiSession::occurrences_in_last_turn(const std::string& text) const {
    const auto turns = turn_requests();
    return turns.empty() ? 0 : occurrences(turns.back()["body"].dump(), text);
}

}  // namespace testing_support
