#include "wrapper/run.hpp"

// How the wrapper works. One thread runs an event loop over three descriptors: a signalfd
// (SIGTERM, SIGINT, SIGHUP are passed on to the command's process group; SIGCHLD says the
// command ended), an inotify watch on the perch (`.has-messages` written wakes the spool drain;
// `poison` written, `ready` removed or the perch removed means `mirl stop` is ending us) and the
// listening socket, whose connections the listener serves on threads of its own. The drain goes
// one bounded slice per turn of the loop, so that however large the spool, signals, a stop,
// new connections and the command are attended to between slices; a stop leaves what is not
// drained yet in the spool, for the next run.
//
// `mirl stop` kills the command before it writes `poison` and removes `ready`, so the wrapper
// learns of the death first. Whether to start the command again is therefore decided only when
// the back-off delay is over, by looking at the perch then.
//
// The perch is claimed (wrapper/perch_claim) for the wrapper's whole life. A wrapper that a stop
// asked to end is offline at once but holds the claim while it gives its command the grace time
// and tidies up; a new run of the id waits for it, bounded.
//
// The command must not outlive the wrapper, however the wrapper ends: it is started with the
// wrapper as its parent-death signal target (SIGHUP when the wrapper is gone), so that a killed
// wrapper leaves a stale perch, which the doctor and the next run recover, and never an agent
// that looks online but whose messages nobody stores.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "wrapper/command.hpp"
#include "inbox/drain.hpp"
#include "inbox/listener.hpp"
#include "inbox/perch_steps.hpp"
#include "wrapper/perch_claim.hpp"
#include "inbox/perch_watch.hpp"
#include "inbox/restart_count.hpp"
#include "wrapper/restart_policy.hpp"
#include "platform/child.hpp"
#include "platform/error.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "platform/wait.hpp"
#include "common/loopback.hpp"
#include "common/mirlery.hpp"
#include "common/text.hpp"

namespace wrapper {

using inbox::Listener;
using inbox::drain_slice;
using inbox::PerchEvents;
using inbox::PerchWatch;

namespace {

// A drain that failed (a spool locked for longer than the busy time-out, a full disk) is
// tried again after a pause, besides at the next `.has-messages`; the pause doubles while it
// keeps failing, so that a spool that cannot be read costs little and says so once.
constexpr Backoff kDrainRetry{std::chrono::seconds(1), std::chrono::seconds(60)};

class Wrapper {
public:
    explicit Wrapper(const RunOptions& options) : options_(options) {}
    // A start that failed part way with the command running ends it as a signal would; each
    // step of the claim then undoes itself.
    ~Wrapper() {
        if (child_ > 0) {
            (void)end_command(child_, platform::Signal::Terminate);
            terminal_.take_back();
        }
    }

    std::expected<void, std::string> start();
    int run();

private:
    void notice(const std::string& line) const {
        if (options_.notice) options_.notice(line);
    }
    std::string name() const { return common::lossy_utf8(options_.id); }
    std::expected<void, std::string> launch();
    void request_stop(platform::Signal signal);
    void on_signals();
    void on_perch_events();
    void on_command_end(int status);
    void after_backoff();
    void drain();

    const RunOptions& options_;
    const platform::Pid wrapper_pid_ = platform::self_pid();
    // Undone in the reverse order: `ready`, info.json, the registry row, the listener (which
    // resets what it has not stored), the pid file, the perch.
    std::unique_ptr<PerchClaim> claim_;
    std::optional<PidFile> pid_file_;
    std::unique_ptr<Listener> listener_;
    std::optional<inbox::RegistryRow> registry_row_;
    std::unique_ptr<InfoRecord> info_;
    std::optional<inbox::ReadyMark> ready_;
    std::optional<platform::SignalQueue> signals_;
    std::optional<PerchWatch> watch_;
    std::vector<std::string> environment_;
    platform::Terminal terminal_;
    std::unique_ptr<common::Companion> companion_;

    platform::Pid child_ = 0;  // none
    int last_status_ = 0;
    bool stopping_ = false;  // a signal or `mirl stop`: no restart
    bool ending_ = false;    // leave the loop once no command runs
    GroupEnding group_ending_;
    RestartPolicy restarts_;
    std::uint64_t restarted_ = 0;  // in all, for the live view; the policy counts only the last minute's
    std::optional<Clock::time_point> restart_at_;
    std::optional<Clock::time_point> drain_at_;
    std::size_t drain_failures_ = 0;  // in a row
};

std::expected<void, std::string> Wrapper::start() {
    const std::string& id = options_.id;
    if (!common::is_agent_id(id)) return std::unexpected("invalid perch id: " + common::lossy_utf8(id));
    if (options_.command.empty()) return std::unexpected("no command to run");
    auto claim = PerchClaim::take(id);
    if (!claim) return std::unexpected(claim.error());
    claim_ = std::move(*claim);
    // An earlier run's count is not this agent's; the fresh one is written once the agent is
    // announced, as a file left by a start that failed would keep the perch it made.
    (void)platform::remove_regular_file(claim_->perch_dir(), inbox::kRestartsFile);
    auto info = InfoRecord::make(*claim_, options_.state, static_cast<std::int32_t>(wrapper_pid_), client_of(options_.command));
    if (!info) return std::unexpected(info.error());
    info_ = std::move(*info);
    environment_ = agent_environment(id);
    terminal_ = platform::Terminal::detect();

    auto signals = platform::SignalQueue::open();
    if (!signals) return std::unexpected(signals.error().text);
    signals_.emplace(std::move(*signals));
    auto watch = PerchWatch::create();
    if (!watch) return std::unexpected(watch.error().text);
    const auto watched = watch->watch_perch(claim_->perch_dir(), claim_->path(), inbox::Waiter::Holder);
    if (!watched) return std::unexpected(platform::errno_text("cannot watch the perch", watched.error().code));
    watch_ = std::move(*watch);

    auto listener = Listener::open(claim_->path(), wrapper_pid_);
    if (!listener) return std::unexpected(listener.error());
    listener_ = std::move(*listener);
    auto row = inbox::RegistryRow::add(id, common::loopback_address(listener_->port()),
                                       wrapper_pid_, claim_->started(), claim_->mirlery());
    if (!row) return std::unexpected("cannot register " + id + ": " + row.error());
    registry_row_.emplace(std::move(*row));

    if (auto launched = launch(); !launched) return launched;
    auto pid_file = PidFile::write(*claim_, static_cast<std::int32_t>(wrapper_pid_));
    if (!pid_file) return std::unexpected(pid_file.error());
    pid_file_.emplace(std::move(*pid_file));
    auto ready = inbox::ReadyMark::write(claim_->perch_dir());
    if (!ready) return std::unexpected(ready.error());
    claim_->keep();
    ready_.emplace(std::move(*ready));
    inbox::write_restart_count(claim_->perch_dir(), 0);
    drain_at_ = Clock::now();  // what was queued while nobody listened
    return {};
}

std::expected<void, std::string> Wrapper::launch() {
    if (options_.companion) companion_ = options_.companion();
    auto pid = spawn_command(options_.command, environment_, terminal_);
    if (!pid) {
        companion_.reset();
        return std::unexpected(pid.error());
    }
    child_ = *pid;
    if (companion_) companion_->started(static_cast<std::int32_t>(child_));
    // Written after the start, so the command is never younger than the file: what stop takes
    // as proof that a process is the agent.
    return info_->write(static_cast<std::int32_t>(child_));
}

void Wrapper::request_stop(platform::Signal signal) {
    stopping_ = true;
    restart_at_.reset();
    if (child_ == 0) {
        ending_ = true;
        return;
    }
    group_ending_.request(child_, signal, Clock::now());
}

void Wrapper::on_signals() {
    bool child_signal = false;
    for (const platform::Signal signal : signals_->read()) {
        if (signal == platform::Signal::ChildEnded) {
            child_signal = true;
        } else {
            request_stop(signal);
        }
    }
    if (!child_signal) return;
    // When a stop or signal ends the agent, what is left of the command's group (a child that
    // ignores the request) goes with the command. Killed while the command is an unreaped
    // zombie: its id, the group's, cannot have been given to another group meanwhile.
    if (child_ > 0) group_ending_.on_child_signal(child_);
    // SIGCHLD signals merge, so every ended child is collected here.
    while (const auto ended = platform::reap_ended()) {
        if (ended->pid == child_) {
            on_command_end(ended->status);
        } else if (companion_) {
            companion_->child_ended(static_cast<std::int32_t>(ended->pid));
        }
    }
}

void Wrapper::on_perch_events() {
    const PerchEvents events = watch_->read();
    // Lost events: a drain finds nothing when nothing is queued, and a stop leaves its marks.
    if ((events.has_messages || events.lost) && !drain_at_) drain_at_ = Clock::now();
    if (events.stop || (events.lost && claim_->stop_marked())) request_stop(platform::Signal::Terminate);
}

void Wrapper::on_command_end(int status) {
    child_ = 0;
    companion_.reset();
    last_status_ = status;
    group_ending_ = GroupEnding{};
    terminal_.take_back();
    if (stopping_ || !options_.restart_on_failure || status == 0) {
        ending_ = true;
        return;
    }
    const auto now = Clock::now();
    const auto delay = restarts_.on_failure(now);
    if (!delay) {
        notice(name() + ": the command failed again after " + std::to_string(restarts_.restarts()) +
               " restarts within 60 s; giving up (status " + std::to_string(status) + ")");
        ending_ = true;
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*delay);
    notice(name() + ": the command ended with status " + std::to_string(status) +
           "; starting it again in " + std::to_string(seconds.count()) + " s");
    restart_at_ = now + *delay;
}

void Wrapper::after_backoff() {
    restart_at_.reset();
    if (stopping_ || claim_->stop_marked()) {
        ending_ = true;
        return;
    }
    restarts_.on_restart(Clock::now());
    inbox::write_restart_count(claim_->perch_dir(), ++restarted_);
    if (auto launched = launch(); !launched) {
        notice(name() + ": " + launched.error());
        // A command that could not be started counts as one that failed, as a shell says 127.
        if (child_ == 0) on_command_end(127);
    }
}

void Wrapper::drain() {
    drain_at_.reset();
    // A perch that is gone must not be brought back by opening its spool.
    if (claim_->replaced()) return;
    auto drained = drain_slice(options_.id, claim_->mirlery(), listener_->flushes());
    if (drained) {
        drain_failures_ = 0;
        if (drained->more) drain_at_ = Clock::now();  // the next slice after one turn of the loop
        return;
    }
    if (drain_failures_ == 0) notice(name() + ": cannot move queued messages to the inbox: " + drained.error());
    drain_at_ = Clock::now() + kDrainRetry.after(drain_failures_++);
}

int Wrapper::run() {
    while (!(ending_ && child_ == 0)) {
        std::optional<Clock::time_point> next;
        const auto companion_at = companion_ ? companion_->deadline() : std::nullopt;
        for (const auto& at : {group_ending_.deadline(), restart_at_, drain_at_, companion_at}) {
            if (at && (!next || *at < *next)) next = at;
        }
        // Nothing due wakes the loop after a minute all the same: it then only looks again.
        const auto until = std::min(next.value_or(Clock::time_point::max()), Clock::now() + std::chrono::minutes(1));
        const auto waited = platform::wait_ready({&signals_->readable(), &watch_->readable(), &listener_->handle(),
                                                  companion_ ? &companion_->readable() : nullptr},
                                                 until);
        if (!waited) {
            notice(name() + ": " + platform::errno_text("cannot wait for events", waited.error().code));
            request_stop(platform::Signal::Terminate);
        }
        const platform::Ready entries = waited.value_or(platform::Ready{});
        if (entries[0]) on_signals();
        if (entries[1]) on_perch_events();
        if (entries[2]) listener_->accept_pending();
        const auto now = Clock::now();
        if (const auto kill_at = group_ending_.deadline(); kill_at && *kill_at <= now && child_ > 0) {
            group_ending_.kill(child_);  // its end arrives as SIGCHLD
        }
        if (companion_) {
            const auto at = companion_->deadline();
            if (entries[3] || (at && *at <= now)) companion_->on_event();
        }
        if (restart_at_ && *restart_at_ <= now) after_backoff();
        if (drain_at_ && *drain_at_ <= now && !ending_) drain();
    }
    return last_status_;
}

}  // namespace

std::expected<int, std::string> run_agent(const RunOptions& options) {
    platform::SignalScope signals;
    Wrapper wrapper(options);
    if (auto started = wrapper.start(); !started) return std::unexpected(started.error());
    return wrapper.run();
}

}  // namespace wrapper
