#include "integrations/codex_waker.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/child.hpp"
#include "platform/handle.hpp"
#include "platform/lock.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "common/text.hpp"
#include "inbox/message_file.hpp"
#include "inbox/perch_watch.hpp"
#include "integrations/codex_processes.hpp"
#include "integrations/codex_session.hpp"
#include "integrations/show_messages.hpp"

namespace integrations {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The longest a wrapper waits for another one's session to show its thread.
constexpr std::chrono::seconds kLaunchLockLimit{60};
// The longest a new session may take to make its thread (2 to 4 s when the machine is idle).
constexpr std::chrono::seconds kThreadLimit{60};
constexpr std::chrono::milliseconds kThreadLook{100};
// A wake whose turn has not begun by then is taken as lost, and the next one may go.
constexpr std::chrono::seconds kWakeLimit{30};
// The longest `codex queue` may run before it is ended.
constexpr std::chrono::seconds kQueueLimit{20};
// A turn marked begun that long ago without its stop is taken as ended: a turn the user
// interrupted runs no stop hook, and its mark must not keep the session from every wake.
constexpr std::chrono::minutes kBusyLimit{15};
// Wakes in a row after which every message the last one was for still waits: the session does
// not show them (its hooks are not installed, say), and waking it again would only spin.
constexpr int kFruitlessWakes = 3;
// Messages whose senders the wake's line looks at; the rest are counted.
constexpr std::size_t kWakeDescribed = 64;
// Wrappers of every mirl home that start a session in one Codex home take turns here.
constexpr const char* kLaunchLockFile = ".mirl-launch.lock";

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
    return names;
}

std::set<std::string> waiting_messages(const fs::path& perch) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(perch / "inbox", ec))
        if (entry.path().extension() == ".msg") names.insert(entry.path().filename().string());
    return names;
}

// The messages waiting in the perch's inbox as the person's line counts them: senders and
// times, read from the files' headers (never their texts), the oldest kWakeDescribed of them;
// how many more wait besides.
std::pair<std::vector<ShownMessage>, std::size_t> waiting_senders(const fs::path& perch) {
    auto dir = platform::open_directory(perch / "inbox");
    if (!dir) return {};
    auto names = inbox::list_messages(*dir);
    if (!names) return {};
    std::vector<ShownMessage> described;
    std::size_t more = 0;
    for (const std::string& name : *names) {
        if (described.size() >= kWakeDescribed) {
            ++more;
            continue;
        }
        auto file = inbox::open_message(*dir, name);
        if (!file || !*file) continue;  // claimed meanwhile: it is being shown
        auto header = inbox::describe(**file, name);
        if (!header) continue;
        ShownMessage message;
        message.from = header->from;
        message.arrived = header->arrived;
        described.push_back(std::move(message));
    }
    return {std::move(described), more};
}

class CodexWaker : public common::Companion {
public:
    CodexWaker(std::string id, fs::path perch, std::string program)
        : id_(std::move(id)), perch_(std::move(perch)), program_(std::move(program)),
          codex_home_(codex_home_dir()), threads_dir_(codex_home_ / "thread-writer-locks") {
        take_launch_lock();
        mark_codex_busy(perch_, false);  // a mark left by an earlier session of the perch
        known_threads_ = names_in(threads_dir_);
        if (auto events = inbox::PerchWatch::create()) {
            events_.emplace(std::move(*events));
            (void)events_->watch_perch(perch_, inbox::Waiter::Reader);
            (void)events_->watch_inbox();
        }
    }

    ~CodexWaker() override {
        // The queue command is our child and not reaped yet: its pid, and so its group's id,
        // is still its own.
        if (queue_pid_ > 0) {
            platform::kill_group(queue_pid_);
            (void)platform::reap(queue_pid_);
        }
        // The session has ended: its thread no longer acts as this agent, should anybody
        // resume it later outside `mirl run`.
        if (!thread_.empty() && recorded_codex_thread(perch_) == thread_) {
            if (auto dir = platform::open_directory(perch_)) (void)platform::remove_regular_file(*dir, kCodexThreadFile);
        }
        mark_codex_busy(perch_, false);
        // The daemon our session may have started (with this agent's environment, and the
        // agent's `mirl mcp` beside it) goes once no session of the Codex home is left.
        (void)end_unused_codex_daemons(codex_home_);
    }

    void started(std::int32_t command) override {
        command_ = static_cast<platform::Pid>(command);
        thread_until_ = Clock::now() + kThreadLimit;
    }

    const platform::Handle& readable() const override {
        static const platform::Handle none;
        return events_ ? events_->readable() : none;
    }

    std::optional<Clock::time_point> deadline() const override {
        std::optional<Clock::time_point> at;
        const auto earliest = [&at](Clock::time_point t) { at = at ? std::min(*at, t) : t; };
        if (thread_.empty() && thread_until_) earliest(std::min(*thread_until_, last_look_ + kThreadLook));
        if (queue_pid_ > 0) earliest(queue_started_ + kQueueLimit);
        if (woke_at_) earliest(*woke_at_ + kWakeLimit);
        if (busy_until_) earliest(*busy_until_);
        return at;
    }

    void on_event() override {
        const auto now = Clock::now();
        // A turn has begun since the wake: the one in flight has arrived.
        if (events_ && events_->read().busy) woke_at_.reset();
        if (thread_.empty() && thread_until_) find_thread(now);
        // The whole group: whatever the queue started goes with it. Reaped by the wrapper.
        if (queue_pid_ > 0 && now >= queue_started_ + kQueueLimit) platform::kill_group(queue_pid_);
        if (woke_at_ && now >= *woke_at_ + kWakeLimit) woke_at_.reset();
        if (busy_until_ && now >= *busy_until_) busy_until_.reset();
        wake_if_idle();
    }

    void child_ended(std::int32_t pid) override {
        if (queue_pid_ == 0 || static_cast<platform::Pid>(pid) != queue_pid_) return;
        queue_pid_ = 0;
        wake_if_idle();  // messages that arrived while it ran
    }

private:
    void take_launch_lock() {
        // In the Codex home, not the mirl home: wrappers of different mirl homes share it.
        // Reached as the user's own path may be (through a link); the lock file never is.
        std::error_code ec;
        const fs::path home = fs::weakly_canonical(codex_home_, ec);
        auto dir = platform::open_directory(ec ? codex_home_ : home);
        if (!dir) return;  // no Codex home yet: nobody's session is starting in it
        auto lock = platform::open_private_file(*dir, kLaunchLockFile, platform::Access::ReadWrite);
        if (!lock) return;
        const auto until = Clock::now() + kLaunchLockLimit;
        // Bounded: a wrapper that died holding it has let it go with its descriptor.
        const auto locked = platform::lock_until(*lock, platform::LockKind::Exclusive, until, kThreadLook);
        if (!locked || !*locked) return;  // then the thread found may be another's; rare
        launch_lock_ = std::move(*lock);
    }

    // A new thread is ours when its writer is our command (a session that runs itself) or the
    // Codex home's daemon with a terminal interface behind it, while we hold the launch turn.
    // Another's `codex exec` or a thread of a session already running is passed over.
    bool made_by_our_session(const std::string& name, const std::string& thread) const {
        const auto holder = flock_holder(threads_dir_ / name);
        if (!holder) return false;  // not locked yet: looked at again
        if (command_ > 0 && descends_from(*holder, command_)) return true;
        const auto daemons = codex_daemons(codex_home_);
        if (std::ranges::find(daemons, *holder) == daemons.end()) return false;
        std::error_code ec;
        return fs::exists(codex_home_ / "tui-thread-reference-capabilities" / thread, ec);
    }

    void find_thread(Clock::time_point now) {
        last_look_ = now;
        for (const std::string& name : names_in(threads_dir_)) {
            if (known_threads_.contains(name) || !name.ends_with(".lock") || name.starts_with(".")) continue;
            const std::string thread = name.substr(0, name.size() - 5);
            if (!is_codex_thread_id(thread) || !made_by_our_session(name, thread)) continue;
            thread_ = thread;
            (void)record_codex_thread(perch_, thread_);  // best effort: without it the hooks show nothing
            break;
        }
        if (!thread_.empty() || now >= *thread_until_) {
            launch_lock_.reset();  // the next wrapper's session may start now
            thread_until_.reset();
        }
    }

    void wake_if_idle() {
        if (thread_.empty() || queue_pid_ > 0 || woke_at_) return;
        busy_until_.reset();
        std::error_code ec;
        const auto marked = fs::last_write_time(perch_ / kCodexBusyFile, ec);
        if (!ec) {
            const auto age = fs::file_time_type::clock::now() - marked;
            if (age < kBusyLimit) {
                // Its stop hook shows what arrived; looked at again when the mark grows stale.
                busy_until_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(kBusyLimit - age);
                return;
            }
        }
        std::set<std::string> waiting = waiting_messages(perch_);
        if (waiting.empty()) {
            fruitless_ = 0;
            return;
        }
        const bool showed_nothing = wake_showed_nothing(waiting_at_wake_, waiting);
        if (showed_nothing && fruitless_ >= kFruitlessWakes) return;
        fruitless_ = showed_nothing ? fruitless_ + 1 : 0;
        waiting_at_wake_ = std::move(waiting);
        spawn_queue();
    }

    void spawn_queue() {
        const std::string notice = codex_wake_notice(id_, perch_);
        // A group of its own, so that a queue that hangs is ended with all it started.
        const auto pid = platform::start_helper({program_, "queue", "--thread", thread_, "--message", notice});
        if (!pid) return;  // the next message tries again
        queue_pid_ = *pid;
        queue_started_ = Clock::now();
        woke_at_ = queue_started_;
    }

    std::string id_;
    fs::path perch_;
    std::string program_;
    fs::path codex_home_;
    fs::path threads_dir_;
    platform::Pid command_ = 0;  // none yet
    platform::Handle launch_lock_;
    std::optional<inbox::PerchWatch> events_;
    std::set<std::string> known_threads_;
    std::string thread_;
    std::optional<Clock::time_point> thread_until_;
    Clock::time_point last_look_{};
    platform::Pid queue_pid_ = 0;  // none running
    Clock::time_point queue_started_{};
    std::optional<Clock::time_point> woke_at_;
    std::optional<Clock::time_point> busy_until_;
    std::set<std::string> waiting_at_wake_;
    int fruitless_ = 0;
};

}  // namespace

bool wake_showed_nothing(const std::set<std::string>& waiting_at_wake, const std::set<std::string>& waiting_now) {
    // By names, not counts: messages that arrive while turns show others must not look like a
    // session that shows nothing.
    return !waiting_at_wake.empty() && std::ranges::includes(waiting_now, waiting_at_wake);
}

std::string codex_wake_notice(const std::string& id, const fs::path& perch) {
    auto [waiting, more] = waiting_senders(perch);
    std::string line = person_line(id, waiting, more);
    // Every message was claimed meanwhile: they are being shown, and this turn shows what is left.
    if (line.empty()) line = std::string(kCodexWakePrefix) + "messages for " + common::printable(id);
    return line;
}

std::unique_ptr<common::Companion> make_codex_waker(const std::string& id, const std::vector<std::string>& command) {
    auto mirlery = common::mirlery_dir();
    if (!mirlery || command.empty()) return nullptr;
    auto perch = common::perch_in(*mirlery, id);
    if (!perch) return nullptr;
    return std::make_unique<CodexWaker>(id, *perch, command[0]);
}

}  // namespace integrations
