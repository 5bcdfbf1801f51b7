#include "agent/listener.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>

#include "agent/inbox.hpp"
#include "agent/inbox_store.hpp"
#include "agent/peer_owner.hpp"
#include "common/message_log.hpp"
#include "common/protocol.hpp"

namespace agent {
namespace {

std::string system_failure(std::string_view what) {
    return std::string(what) + ": " + std::generic_category().message(errno);
}

// With lingering on and a time of zero, every close of the socket, ours or the kernel's when
// this process dies, is a reset: the sender then spools its record.
void arm_reset(int fd, bool on) {
    const linger value{.l_onoff = on ? 1 : 0, .l_linger = 0};
    // Cannot fail on a TCP socket we own; serve checks the armed state before reading all the same.
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

bool reset_armed(int fd) {
    linger value{};
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &value, &length) == 0 && value.l_onoff == 1 &&
           value.l_linger == 0;
}

enum class Read { Data, End, Failed };

// Waits for the connection to become readable, for at most the silence limit; gives up at
// once when the stop descriptor fires.
bool wait_readable(int fd, int stop) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int limit = static_cast<int>(std::chrono::milliseconds(kSilenceLimit).count());
    for (;;) {
        const int ready = ::poll(entries, 2, limit);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || entries[1].revents != 0) return false;
        return true;
    }
}

// Reads up to `want` bytes into `into`.
Read read_some(int fd, int stop, std::string& into, std::size_t want) {
    if (!wait_readable(fd, stop)) return Read::Failed;
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::recv(fd, chunk, std::min(want, sizeof chunk), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Read::Data : Read::Failed;
        if (got == 0) return Read::End;
        into.append(chunk, static_cast<std::size_t>(got));
        return Read::Data;
    }
}

// Reads exactly `size` bytes; false when the sender ended early, fell silent or failed.
bool read_exactly(int fd, int stop, std::string& into, std::size_t size) {
    while (into.size() < size) {
        if (read_some(fd, stop, into, size - into.size()) != Read::Data) return false;
    }
    return true;
}

// True when the sender ends its side with nothing after the record.
bool read_end(int fd, int stop) {
    std::string extra;
    for (;;) {
        switch (read_some(fd, stop, extra, 1)) {
            case Read::End: return true;
            case Read::Failed: return false;
            case Read::Data:
                if (!extra.empty()) return false;  // one record per connection, nothing more
        }
    }
}

std::uint64_t unix_nanos() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

std::expected<std::unique_ptr<Listener>, std::string> Listener::open(std::filesystem::path perch,
                                                                     std::uint32_t wrapper_pid) {
    auto listening = common::listen_on_loopback(true);
    if (!listening) return std::unexpected(listening.error());
    common::Fd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (!stop.valid()) return std::unexpected(system_failure("cannot create eventfd"));
    return std::unique_ptr<Listener>(new Listener(std::move(listening->socket), listening->port,
                                                  std::move(stop), std::move(perch), wrapper_pid));
}

Listener::Listener(common::Fd listening, std::uint16_t port, common::Fd stop, std::filesystem::path perch,
                   std::uint32_t wrapper_pid)
    : listening_(std::move(listening)),
      port_(port),
      stop_(std::move(stop)),
      perch_(std::move(perch)),
      wrapper_pid_(wrapper_pid) {}

Listener::~Listener() { shut_down(); }

void Listener::accept_pending() {
    if (shut_) return;
    for (;;) {
        common::Fd connection{::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
        if (!connection.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN: none left; anything else: the next readable event tries again
        }
        arm_reset(connection.get(), true);
        std::unique_lock lock(mutex_);
        const bool worker_free = idle_ > waiting_.size();
        if (!worker_free && workers_.size() >= kMaxWorkers) continue;  // reset: the sender spools
        waiting_.push_back(std::move(connection));
        lock.unlock();
        if (worker_free) {
            handed_.notify_one();
            continue;
        }
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had: a busy worker takes the connection later, or shut_down
            // resets it.
        }
    }
}

void Listener::work() {
    for (;;) {
        std::unique_lock lock(mutex_);
        ++idle_;
        handed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        --idle_;
        if (waiting_.empty()) return;  // stopping, and nothing left to reset
        common::Fd connection = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        // Once shut_down began, serve resets the connection without reading.
        serve(std::move(connection));
    }
}

void Listener::shut_down() {
    if (shut_) return;
    shut_ = true;
    listening_.reset();
    const std::uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);  // an eventfd write of 1 cannot fail here
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    handed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    waiting_.clear();  // none left unless no worker could be started; closing resets them
}

void Listener::serve(common::Fd connection) {
    const int fd = connection.get();
    // Without the reset armed, a failure below would close cleanly and the sender would count
    // its record delivered.
    if (!reset_armed(fd)) return;
    // Nothing is read from another user: a peer that cannot be placed is one of them.
    const auto owner = peer_owner(fd);
    if (!owner || *owner != ::geteuid()) return;

    std::string prefix;
    if (!read_exactly(fd, stop_.get(), prefix, 4)) return;
    const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i])); };
    const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (length > kMaxRecordBytes) return;
    std::string framed;
    if (!read_exactly(fd, stop_.get(), framed, length)) return;
    if (!read_end(fd, stop_.get())) return;

    const std::string name = connection_message_name(unix_nanos(), wrapper_pid_, sequence_.fetch_add(1));
    if (!store_message(perch_, name, framed)) return;
    // Stored: the close that follows is a clean one, which is what the sender waits for.
    arm_reset(fd, false);
    connection.reset();  // the receipt goes out before the log line is written
    const InboxMessage logged = parse_message(framed);
    common::log_message(common::LogEvent::Delivered, logged.from, perch_.filename().string(), logged.text,
                        logged.text.size());
}

}  // namespace agent
