#include "agent/run.hpp"

// How the wrapper works. One thread runs an event loop over three descriptors: a signalfd
// (SIGTERM, SIGINT, SIGHUP are passed on to the command's process group; SIGCHLD says the
// command ended), an inotify watch on the perch (`.has-messages` written wakes the spool drain;
// `poison` written, `ready` removed or the perch removed means `mirl stop` is ending us) and the
// listening socket, whose connections the listener serves on threads of its own.
//
// `mirl stop` kills the command before it writes `poison` and removes `ready`, so the wrapper
// learns of the death first. Whether to start the command again is therefore decided only when
// the back-off delay is over, by looking at the perch then.
//
// The perch directory is held open and locked (flock) for the wrapper's whole life: a second
// wrapper for the same id is refused even when both passed the online test at the same moment,
// and files are written through that descriptor, never through a link planted at the path.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>

#include "agent/drain.hpp"
#include "agent/inbox_store.hpp"
#include "agent/listener.hpp"
#include "agent/private_files.hpp"
#include "common/files.hpp"
#include "common/mirlery.hpp"
#include "common/registry.hpp"
#include "common/text.hpp"

extern char** environ;

namespace agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the command gets to end after a signal was passed on, before SIGKILL.
constexpr auto kEndLimit = std::chrono::seconds(5);
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kLongestBackoff = std::chrono::seconds(30);
constexpr auto kRestartWindow = std::chrono::seconds(60);
constexpr std::size_t kMostRestarts = 5;
// A drain that failed (a spool locked for longer than the busy time-out, a full disk) is
// tried again after a pause, besides at the next `.has-messages`; the pause doubles while it
// keeps failing, so that a spool that cannot be read costs little and says so once.
constexpr auto kFirstDrainRetry = std::chrono::seconds(1);
constexpr auto kLongestDrainRetry = std::chrono::seconds(60);

std::string errno_text(std::string_view what, int error = errno) {
    return std::string(what) + ": " + std::generic_category().message(error);
}

std::string utc_now_iso8601() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A random (version 4) UUID.
std::expected<std::string, std::string> random_session_id() {
    std::array<unsigned char, 16> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        return std::unexpected(errno_text("cannot make a session id"));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string id;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        id += hex;
    }
    return id;
}

int exit_status_of(int wait_status) {
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1;
}

sigset_t wrapper_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
    return set;
}

// Blocks the wrapper's signals (they arrive on the signalfd instead) and ignores SIGTTOU, which
// would stop the wrapper when it takes the terminal back, and SIGPIPE, which would end it
// (leaving its agent unannounced but running) when its standard error is a pipe whose reader
// went away; all is undone on destruction.
class SignalScope {
public:
    SignalScope() {
        const sigset_t set = wrapper_signals();
        ::pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGTTOU, &ignore, &old_ttou_);
        ::sigaction(SIGPIPE, &ignore, &old_pipe_);
    }
    ~SignalScope() {
        ::sigaction(SIGPIPE, &old_pipe_, nullptr);
        ::sigaction(SIGTTOU, &old_ttou_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;

private:
    sigset_t old_mask_{};
    struct sigaction old_ttou_ {};
    struct sigaction old_pipe_ {};
};

// The terminal on standard input, when the wrapper has it in the foreground: the command gets
// it, with the wrapper taking it (and its settings, which a crashed full-screen agent may have
// left raw) back afterwards.
struct Terminal {
    bool ours = false;
    std::optional<termios> settings;

    static Terminal detect() {
        Terminal terminal;
        terminal.ours = ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
        termios saved{};
        if (terminal.ours && ::tcgetattr(STDIN_FILENO, &saved) == 0) terminal.settings = saved;
        return terminal;
    }
    void take_back() const {
        if (!ours) return;
        // Best effort: a terminal that went away (hang-up) has nothing left to restore.
        (void)::tcsetpgrp(STDIN_FILENO, ::getpgrp());
        if (settings) (void)::tcsetattr(STDIN_FILENO, TCSADRAIN, &*settings);
    }
};

// The command's environment: ours with MIRL naming the agent and LIVE set.
std::vector<std::string> command_environment(const std::string& id) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("MIRL=") || text.starts_with("LIVE=")) continue;
        env.emplace_back(text);
    }
    env.push_back("MIRL=" + id);
    env.push_back("LIVE=1");
    return env;
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the command in a process group of its own, with an empty signal mask and SIGTTOU and
// SIGPIPE at their defaults, and, when the wrapper has the terminal, as the terminal's
// foreground group.
std::expected<pid_t, std::string> spawn_command(const std::vector<std::string>& command,
                                                const std::vector<std::string>& env,
                                                const Terminal& terminal) {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTTOU);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setsigmask(&attributes, &empty);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (terminal.ours) ::posix_spawn_file_actions_addtcsetpgrp_np(&actions, STDIN_FILENO);

    const std::vector<char*> argv = c_strings(command);
    const std::vector<char*> envp = c_strings(env);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) return std::unexpected(errno_text("cannot start " + common::lossy_utf8(command[0]), error));
    return pid;
}

bool entry_at(int dir, const char* name) {
    struct stat status {};
    return ::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

class Wrapper {
public:
    explicit Wrapper(const RunOptions& options) : options_(options) {}
    ~Wrapper() { clean_up(); }

    std::expected<void, std::string> start();
    int run();

private:
    void notice(const std::string& line) const {
        if (options_.notice) options_.notice(line);
    }
    std::string name() const { return common::lossy_utf8(options_.id); }
    bool perch_replaced() const;
    bool stop_marked() const { return entry_at(perch_dir_.get(), "poison") || !entry_at(perch_dir_.get(), "ready") || perch_replaced(); }
    std::expected<void, std::string> write_info();
    std::expected<void, std::string> launch();
    void request_stop(int sig);
    void on_signals();
    void on_perch_events();
    void on_command_end(int status);
    void after_backoff();
    void drain();
    void clean_up();

    const RunOptions& options_;
    const pid_t wrapper_pid_ = ::getpid();
    fs::path mirlery_;
    fs::path perch_;
    common::Fd status_dir_;
    common::Fd perch_dir_;
    common::Fd signals_;
    common::Fd events_;
    std::unique_ptr<Listener> listener_;
    std::vector<std::string> environment_;
    Terminal terminal_;
    std::string started_;
    std::string session_id_;
    std::string pid_file_;

    bool registered_ = false;
    bool announced_ = false;  // ready written
    bool cleaned_ = false;
    pid_t child_ = -1;
    int last_status_ = 0;
    bool stopping_ = false;  // a signal or `mirl stop`: no restart
    bool ending_ = false;    // leave the loop once no command runs
    std::optional<Clock::time_point> kill_at_;
    std::optional<Clock::time_point> restart_at_;
    std::optional<Clock::time_point> drain_at_;
    std::optional<std::chrono::seconds> drain_retry_;  // set while drains fail
    std::deque<Clock::time_point> restarts_;
};

bool Wrapper::perch_replaced() const {
    struct stat held {};
    struct stat now {};
    if (::fstat(perch_dir_.get(), &held) != 0 || held.st_nlink == 0) return true;
    if (::lstat(perch_.c_str(), &now) != 0) return true;
    return held.st_dev != now.st_dev || held.st_ino != now.st_ino;
}

std::expected<void, std::string> Wrapper::start() {
    const std::string& id = options_.id;
    if (!common::is_perch_id(id) || !common::is_valid_utf8(id)) {
        return std::unexpected("invalid perch id: " + common::lossy_utf8(id));
    }
    if (options_.command.empty()) return std::unexpected("no command to run");

    auto home = common::vesk_home();
    if (!home) return std::unexpected(home.error());
    auto home_dir = open_directory(*home);
    if (!home_dir) return std::unexpected(home_dir.error());
    auto mirlery_dir = open_private_directory(home_dir->get(), "mirlery");
    if (!mirlery_dir) return std::unexpected(mirlery_dir.error());
    mirlery_ = *home / "mirlery";
    perch_ = mirlery_ / id;
    if (common::perch_path_online(perch_)) return std::unexpected("perch " + id + " is online already");

    auto perch_dir = open_private_directory(mirlery_dir->get(), id);
    if (!perch_dir) return std::unexpected(perch_dir.error());
    perch_dir_ = std::move(*perch_dir);
    if (::flock(perch_dir_.get(), LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected("perch " + id + " is online already");
    }
    // A `poison` left by a stop that was cut short belongs to an earlier agent; kept, it would
    // forbid every restart of this one.
    (void)remove_regular_file(perch_dir_.get(), "poison");  // if it stays, restarts are only forgone
    if (auto inbox = open_private_directory(perch_dir_.get(), "inbox"); !inbox) {
        return std::unexpected(inbox.error());
    }
    (void)remove_abandoned_temporaries(perch_);  // best effort: a leftover only takes room
    auto status_dir = open_private_directory(home_dir->get(), "status");
    if (!status_dir) return std::unexpected(status_dir.error());
    status_dir_ = std::move(*status_dir);
    pid_file_ = ".psyche-wrapper-" + id + ".pid";

    auto session = random_session_id();
    if (!session) return std::unexpected(session.error());
    session_id_ = std::move(*session);
    started_ = utc_now_iso8601();
    environment_ = command_environment(id);
    terminal_ = Terminal::detect();

    const sigset_t set = wrapper_signals();
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_.valid()) return std::unexpected(errno_text("cannot create signalfd"));
    // Watched through the descriptor held, so the watch is on this very directory.
    events_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!events_.valid()) return std::unexpected(errno_text("cannot create inotify"));
    const std::string held = "/proc/self/fd/" + std::to_string(perch_dir_.get());
    constexpr std::uint32_t mask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE |
                                   IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(events_.get(), held.c_str(), mask) < 0 &&
        ::inotify_add_watch(events_.get(), perch_.c_str(), mask | IN_DONT_FOLLOW) < 0) {
        return std::unexpected(errno_text("cannot watch the perch"));
    }

    auto listener = Listener::open(perch_, static_cast<std::uint32_t>(wrapper_pid_));
    if (!listener) return std::unexpected(listener.error());
    listener_ = std::move(*listener);
    const std::string address = "127.0.0.1:" + std::to_string(listener_->port());
    if (auto row = common::registry::upsert(id, address, static_cast<common::Pid>(wrapper_pid_),
                                            started_, mirlery_);
        !row) {
        return std::unexpected("cannot register " + id + ": " + row.error());
    }
    registered_ = true;

    if (auto launched = launch(); !launched) return launched;
    if (auto written = write_durably(status_dir_.get(), pid_file_ + ".tmp", pid_file_,
                                     std::to_string(wrapper_pid_) + "\n");
        !written) {
        return std::unexpected(written.error());
    }
    // Last: whoever sees `ready` finds everything else in place.
    if (auto ready = write_empty_private_file(perch_dir_.get(), "ready"); !ready) {
        return std::unexpected(ready.error());
    }
    announced_ = true;
    drain();
    return {};
}

std::expected<void, std::string> Wrapper::write_info() {
    nlohmann::ordered_json info;
    info["mirl_id"] = options_.id;
    info["started"] = started_;
    info["mode"] = "run";
    info["pid"] = static_cast<std::uint32_t>(child_);
    info["session_id"] = session_id_;
    info["state"] = common::to_string(options_.state);
    info["parent_pid"] = static_cast<std::uint32_t>(wrapper_pid_);
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    info["cwd"] = ec ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(cwd.string());
    // A working directory whose name is not UTF-8 is shown with U+FFFD; nothing reads it back.
    const std::string text = info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return write_durably(perch_dir_.get(), ".info.json.tmp", "info.json", text + "\n");
}

std::expected<void, std::string> Wrapper::launch() {
    auto pid = spawn_command(options_.command, environment_, terminal_);
    if (!pid) return std::unexpected(pid.error());
    child_ = *pid;
    return write_info();
}

void Wrapper::request_stop(int sig) {
    stopping_ = true;
    restart_at_.reset();
    if (child_ <= 0) {
        ending_ = true;
        return;
    }
    (void)::kill(-child_, sig);  // the group may already be gone; SIGCHLD tells us either way
    if (!kill_at_) kill_at_ = Clock::now() + kEndLimit;
}

void Wrapper::on_signals() {
    signalfd_siginfo info{};
    bool child_signal = false;
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD) {
            child_signal = true;
        } else {
            request_stop(static_cast<int>(info.ssi_signo));
        }
    }
    if (!child_signal) return;
    int status = 0;
    pid_t ended = 0;
    // SIGCHLD signals merge, so every ended child is collected here.
    while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (ended == child_) on_command_end(exit_status_of(status));
    }
}

void Wrapper::on_perch_events() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(events_.get(), buffer, sizeof buffer);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string_view entry = event->len > 0 ? std::string_view(event->name) : "";
            const bool written = event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: look at the perch itself.
                if (!drain_at_) drain_at_ = Clock::now();
                if (stop_marked()) request_stop(SIGTERM);
            } else if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                request_stop(SIGTERM);
            } else if (entry == ".has-messages" && written) {
                if (!drain_at_) drain_at_ = Clock::now();
            } else if ((entry == "poison" && written) ||
                       (entry == "ready" && (event->mask & (IN_DELETE | IN_MOVED_FROM)))) {
                request_stop(SIGTERM);
            }
        }
    }
}

void Wrapper::on_command_end(int status) {
    child_ = -1;
    last_status_ = status;
    kill_at_.reset();
    terminal_.take_back();
    if (stopping_ || !options_.restart_on_failure || status == 0) {
        ending_ = true;
        return;
    }
    const auto now = Clock::now();
    while (!restarts_.empty() && now - restarts_.front() > kRestartWindow) restarts_.pop_front();
    if (restarts_.size() >= kMostRestarts) {
        notice(name() + ": the command failed again after " + std::to_string(restarts_.size()) +
               " restarts within 60 s; giving up (status " + std::to_string(status) + ")");
        ending_ = true;
        return;
    }
    const auto delay = std::min<std::chrono::seconds>(kFirstBackoff * (1 << restarts_.size()), kLongestBackoff);
    notice(name() + ": the command ended with status " + std::to_string(status) +
           "; starting it again in " + std::to_string(delay.count()) + " s");
    restart_at_ = now + delay;
}

void Wrapper::after_backoff() {
    restart_at_.reset();
    if (stopping_ || stop_marked()) {
        ending_ = true;
        return;
    }
    restarts_.push_back(Clock::now());
    if (auto launched = launch(); !launched) {
        notice(name() + ": " + launched.error());
        // A command that could not be started counts as one that failed, as a shell says 127.
        if (child_ <= 0) on_command_end(127);
    }
}

void Wrapper::drain() {
    drain_at_.reset();
    // A perch that is gone must not be brought back by opening its spool.
    if (perch_replaced()) return;
    auto drained = drain_spool(options_.id, mirlery_);
    if (drained) {
        drain_retry_.reset();
        return;
    }
    if (!drain_retry_) notice(name() + ": cannot move queued messages to the inbox: " + drained.error());
    drain_retry_ = drain_retry_ ? std::min(*drain_retry_ * 2, kLongestDrainRetry) : kFirstDrainRetry;
    drain_at_ = Clock::now() + *drain_retry_;
}

int Wrapper::run() {
    while (!(ending_ && child_ <= 0)) {
        std::optional<Clock::time_point> next;
        for (const auto& at : {kill_at_, restart_at_, drain_at_}) {
            if (at && (!next || *at < *next)) next = at;
        }
        int timeout = -1;
        if (next) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        }
        pollfd entries[3] = {{signals_.get(), POLLIN, 0}, {events_.get(), POLLIN, 0},
                             {listener_->fd(), POLLIN, 0}};
        if (::poll(entries, 3, timeout) < 0 && errno != EINTR) {
            notice(name() + ": " + errno_text("cannot wait for events"));
            request_stop(SIGTERM);
        }
        if (entries[0].revents != 0) on_signals();
        if (entries[1].revents != 0) on_perch_events();
        if (entries[2].revents != 0) listener_->accept_pending();
        const auto now = Clock::now();
        if (kill_at_ && *kill_at_ <= now && child_ > 0) {
            kill_at_.reset();
            (void)::kill(-child_, SIGKILL);  // its end arrives as SIGCHLD
        }
        if (restart_at_ && *restart_at_ <= now) after_backoff();
        if (drain_at_ && *drain_at_ <= now && !ending_) drain();
    }
    return last_status_;
}

void Wrapper::clean_up() {
    if (cleaned_) return;
    cleaned_ = true;
    // The start failed part way with the command running: it is ended like on a signal.
    if (child_ > 0) {
        (void)::kill(-child_, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + kEndLimit;
        while (::waitpid(child_, &status, WNOHANG) == 0 && Clock::now() < deadline) {
            ::usleep(10'000);
        }
        if (::waitpid(child_, &status, WNOHANG) == 0) {
            (void)::kill(-child_, SIGKILL);
            (void)::waitpid(child_, &status, 0);
        }
        child_ = -1;
        terminal_.take_back();
    }
    // Offline first, so that senders spool from now on; then the listener goes, resetting
    // what it has not stored.
    if (announced_) (void)remove_regular_file(perch_dir_.get(), "ready");  // best effort: the doctor clears a stale one
    if (registered_) {
        // Best effort: a row left behind names a dead pid, which send and the doctor prune.
        (void)common::registry::remove_if_pid(options_.id, static_cast<common::Pid>(wrapper_pid_), mirlery_);
    }
    if (listener_) listener_->shut_down();
    if (status_dir_.valid()) {
        const auto text = common::read_regular_file(fs::path("/proc/self/fd") /
                                                    std::to_string(status_dir_.get()) / pid_file_);
        // Only our own: a pid file that names another wrapper is that wrapper's.
        if (text && common::trim_white_space(*text) == std::to_string(wrapper_pid_)) {
            (void)remove_regular_file(status_dir_.get(), pid_file_);  // best effort: the doctor clears a dead one
        }
    }
}

}  // namespace

std::expected<int, std::string> run_agent(const RunOptions& options) {
    SignalScope signals;
    Wrapper wrapper(options);
    if (auto started = wrapper.start(); !started) return std::unexpected(started.error());
    return wrapper.run();
}

}  // namespace agent
