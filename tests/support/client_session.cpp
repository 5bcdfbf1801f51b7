#include "support/client_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kScreenKept = 64 * 1024;

}  // namespace

Terminal::Terminal(const std::vector<std::string>& argv) {
    // O_NOCTTY keeps this from becoming the test process's controlling terminal, and O_CLOEXEC
    // keeps the master end out of programs started later.
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) return;
    const char* slave = ::ptsname(master_.get());
    if (slave == nullptr) return;
    winsize size{.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
    (void)::ioctl(master_.get(), TIOCSWINSZ, &size);  // best effort: the CLI draws for 80x24 without it
    // The size is set before the command starts, so its first query already sees it. The early
    // returns above leave process_ null, which is what started() reports.
    process_ = std::make_unique<SpawnedProcess>(argv, std::vector<std::string>{}, fs::path(), fs::path(slave));
    reader_ = std::thread([this] {
        char buffer[4096];
        while (!stop_) {
            pollfd in{.fd = master_.get(), .events = POLLIN, .revents = 0};
            // The 100 ms timeout lets the loop look at stop_ again on a silent terminal; a
            // blocking read here would leave the destructor waiting in join().
            if (::poll(&in, 1, 100) <= 0) continue;
            const ssize_t got = ::read(master_.get(), buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                ::usleep(100 * 1000);  // the other side has gone: nothing to read until it is ended
                continue;
            }
            // Held only for the append, not while polling, so screen() never waits for the command
            // to draw.
            std::lock_guard lock(screen_lock_);
            screen_.append(buffer, static_cast<std::size_t>(got));
            // Drops the oldest bytes: 65,000 kept plus 4,096 new is 69,096, so 3,560 go from the
            // front. The cut may fall inside an escape sequence.
            if (screen_.size() > kScreenKept) screen_.erase(0, screen_.size() - kScreenKept);
        }
    });
}

Terminal::~Terminal() {
    // The reader still drains the terminal while the command is being ended, so a command blocked
    // on a full buffer can move on. The join must come before the members go, since the thread
    // uses master_ and screen_.
    process_.reset();  // SIGTERM, then SIGKILL, to its pid
    stop_ = true;
    if (reader_.joinable()) reader_.join();
}

void Terminal::write(std::string_view bytes) const { (void)!::write(master_.get(), bytes.data(), bytes.size()); }

std::string Terminal::screen() const {
    std::lock_guard lock(screen_lock_);
    return screen_;
}

ClientSession::ClientSession(const fs::path& root, std::string name, std::string turn_key)
    : root_(root), home_(root / "home"), project_(root / "project"), log_(root / "requests.jsonl"),
      script_(root / "script.json"), name_(std::move(name)), turn_key_(std::move(turn_key)) {}

ClientSession::~ClientSession() {
    // Clients end before the server, so none is left running against a closed port.
    end_interactive();
    server_.reset();
}

void ClientSession::make_directories(const nlohmann::json& script) {
    fs::create_directories(home_);
    fs::create_directories(project_);
    set_script(script);
}

bool ClientSession::start_stand_in(const std::string& script_file) {
    const fs::path port_file = root_ / "model.port";
    server_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"/usr/bin/env", "node", std::string(MIRL_TESTS_DIR) + "/support/" + script_file,
                                 "--log", log_.string(), "--script", script_.string()},
        std::vector<std::string>{}, port_file);
    const bool started = eventually([&] {
        const std::string text = read_file(port_file);
        // The file can be read while it is still being written: without the newline check, "40"
        // out of "40123\n" would pass for the port.
        if (text.empty() || text.back() != '\n') return false;
        port_ = text.substr(0, text.size() - 1);
        return true;
    }, std::chrono::seconds(20));
    if (!started) failure_ = "the stand-in server " + script_file + " did not start: " + read_file(port_file);
    return started;
}

void ClientSession::set_script(const nlohmann::json& script) const {
    // The rename replaces the script in one step within the same directory, so a server reading it
    // at that moment gets the old text or the new, not half of one.
    const fs::path temp = script_.string() + ".tmp";
    write_file(temp, script.dump());
    fs::rename(temp, script_);
}

std::vector<std::string> ClientSession::environment(const std::vector<std::string>& extra) const {
    const fs::path mirl_dir = fs::path(MIRL_CLI_PATH).parent_path();
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {"HOME=" + home_.string()};
    env.insert(env.end(), client_env_.begin(), client_env_.end());
    // The model's shell tool must find this build's mirl by its name.
    env.push_back("PATH=" + mirl_dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    // Passed on by hand, because env -i drops everything that is not listed here.
    if (const char* home = std::getenv("VESK_HOME"); home != nullptr) env.push_back(std::string("VESK_HOME=") + home);
    // These come last because env applies its settings in order: an entry in extra overrides an
    // earlier one of the same name.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<std::string> ClientSession::command(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env) const {
    // env(1) sets the whole environment itself: given to the spawn beside our own, a second
    // HOME would lose to ours and the CLI would write to the real home, and variables of a
    // session the tests may run in (a MIRL) would reach the CLI under test.
    std::vector<std::string> full = {"/usr/bin/env", "-i", "-C", project_.string()};
    // The NAME=value entries must precede argv, as env takes the first word without "=" for the
    // program to run.
    for (const std::string& entry : environment(env)) full.push_back(entry);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

std::optional<int> ClientSession::run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    SpawnedProcess client(command(argv, env), {}, output());
    // A client that reads standard input gets end of file at once instead of waiting for more
    // until the limit.
    client.close_stdin();
    return client.wait_exit(std::chrono::seconds(120));
}

int ClientSession::run_mirl(const std::vector<std::string>& args, const std::string& out_name,
                            const std::vector<std::string>& env) const {
    std::vector<std::string> argv = {MIRL_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnedProcess run(command(argv, env), {}, root_ / out_name);
    return run.wait_exit(std::chrono::seconds(30)).value_or(-1);
}

std::size_t ClientSession::start_terminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<std::string> full_env = env;
    full_env.push_back("TERM=xterm-256color");
    auto terminal = std::make_unique<Terminal>(command(argv, full_env));
    if (!terminal->started()) return SIZE_MAX;
    std::lock_guard lock(terminals_lock_);
    terminals_.push_back(std::move(terminal));
    // Indexes follow the order of starting and begin at 0 again after end_interactive().
    return terminals_.size() - 1;
}

// The pointer survives later additions, since the vector holds unique_ptrs, but not
// end_interactive(), which destroys the terminals.
const Terminal* ClientSession::terminal(std::size_t index) const {
    std::lock_guard lock(terminals_lock_);
    return index < terminals_.size() ? terminals_[index].get() : nullptr;
}

std::string ClientSession::screen(std::size_t index) const {
    const Terminal* shown = terminal(index);
    return shown != nullptr ? shown->screen() : std::string();
}

void ClientSession::end_interactive() {
    std::lock_guard lock(terminals_lock_);
    terminals_.clear();
}

std::vector<nlohmann::json> ClientSession::requests() const {
    std::vector<nlohmann::json> found;
    std::ifstream log(log_);
    std::string line;
    while (std::getline(log, line)) {
        // With exceptions off, a line that does not parse comes back discarded. A last line still
        // being written is thus skipped now and found whole by a later call.
        auto request = nlohmann::json::parse(line, nullptr, false);
        if (!request.is_discarded()) found.push_back(std::move(request));
    }
    return found;
}

std::vector<nlohmann::json> ClientSession::turn_requests() const {
    std::vector<nlohmann::json> found;
    for (auto& request : requests())
        if (request.value(turn_key_, false)) found.push_back(std::move(request));
    return found;
}

int ClientSession::turn_requests_holding(const std::string& text) const {
    // The body is searched as dumped JSON, so the text needs the same escaping: a"b dumps as
    // "a\"b", and without the outer quotes the needle is a\"b.
    const std::string escaped = nlohmann::json(text).dump();
    const std::string needle = escaped.substr(1, escaped.size() - 2);
    int count = 0;
    for (const auto& request : turn_requests())
        if (request["body"].dump().find(needle) != std::string::npos) ++count;
    return count;
}

bool ClientSession::last_turn_comes_to_hold(const std::vector<std::string>& texts, std::chrono::seconds limit) const {
    // Each try reads the log again and looks only at the newest turn, so the texts may arrive in a
    // turn logged during the wait.
    return eventually([&] {
        const auto turns = turn_requests();
        if (turns.empty()) return false;
        const std::string last = turns.back()["body"].dump();
        for (const std::string& text : texts)
            if (last.find(text) == std::string::npos) return false;
        return true;
    }, limit);
}

void ClientTestHome::agent(const std::string& id) {
    // Stored before the assertion, so that TearDown ends the process even if it never becomes
    // ready.
    agents_.push_back(std::make_unique<SpawnedProcess>(
        std::vector<std::string>{MIRL_CLI_PATH, "run", id, "--", "sleep", "600"}, std::vector<std::string>{},
        home() / ("run-" + id + ".out")));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(mirlery() / id / "ready"); }, std::chrono::seconds(20)));
}

void ClientTestHome::send(const std::string& from, const std::string& to, const std::string& text) {
    SpawnedProcess sender({MIRL_CLI_PATH, "send", "--from", from, to, text}, {}, home() / "send.out");
    ASSERT_EQ(sender.wait_exit(std::chrono::seconds(30)), 0) << read_file(home() / "send.out");
}

std::size_t ClientTestHome::inbox_count(const std::string& id) const {
    std::size_t count = 0;
    // With an error code, a missing inbox gives an empty iteration and a count of 0 instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(mirlery() / id / "inbox", ec))
        count += entry.path().extension() == ".msg" ? 1 : 0;
    return count;
}

void ClientTestHome::TearDown() {
    // The agents end first, so none of them is running in the home during the base class's
    // TearDown.
    agents_.clear();
    TempHome::TearDown();
}

}  // namespace testing_support
