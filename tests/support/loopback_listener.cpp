#include "support/loopback_listener.hpp"

// One thread polls the listening socket, every open connection and an eventfd that the
// destructor signals; no connection ever blocks another, so a test may hold several open.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace testing_support {
namespace {

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

platform::LoopbackListening listening_or_throw() {
    auto listening = platform::listen_on_loopback(/*nonblocking=*/false);
    if (!listening) throw std::runtime_error(listening.error().text);
    return std::move(*listening);
}

}  // namespace

LoopbackListener::LoopbackListener(Mode mode, std::function<void()> on_accept)
    : LoopbackListener(mode, std::move(on_accept), listening_or_throw()) {}

LoopbackListener::LoopbackListener(Mode mode, std::function<void()> on_accept,
                                   platform::LoopbackListening listening)
    : mode_(mode),
      on_accept_(std::move(on_accept)),
      listening_(std::move(listening.socket)),
      wake_(::eventfd(0, EFD_CLOEXEC)),
      port_(listening.port) {
    if (!wake_.valid()) {
        throw_errno("eventfd");
    }
    thread_ = std::thread([this] { run(); });
}

LoopbackListener::~LoopbackListener() {
    const std::uint64_t one = 1;
    // If the wake-up cannot be written the join below would hang; there is no better way out
    // of a destructor than to try.
    static_cast<void>(::write(wake_.get(), &one, sizeof one));
    thread_.join();
}

std::string LoopbackListener::address() const {
    return loopback_address(port_);
}

bool LoopbackListener::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_count_ >= count; });
}

std::size_t LoopbackListener::accepted() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

std::vector<std::string> LoopbackListener::received() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const Connection& connection : connections_) {
        if (connection.ended) {
            result.push_back(connection.bytes);
        }
    }
    return result;
}

void LoopbackListener::run() {
    for (;;) {
        // Only this thread changes connections_, so it may read it here without the lock.
        std::vector<pollfd> watched{{wake_.get(), POLLIN, 0}, {listening_.get(), POLLIN, 0}};
        const std::vector<std::size_t> watched_index = reading_;
        for (const std::size_t i : watched_index) watched.push_back({connections_[i].socket.get(), POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[0].revents != 0) {
            return;
        }
        for (std::size_t i = 0; i < watched_index.size(); ++i) {
            if (watched[i + 2].revents != 0) {
                read_from(watched_index[i]);
            }
        }
        if (watched[1].revents != 0) {
            accept_one();
        }
    }
}

void LoopbackListener::accept_one() {
    platform::Handle socket(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket.valid()) {
        return;  // the peer gave up before the accept; nothing to record
    }
    if (on_accept_) on_accept_();
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::CloseAtOnce) {
        connections_.push_back({platform::Handle(), "", true});
        ++ended_count_;
        changed_.notify_all();
        return;  // the accepted socket closes here
    }
    if (mode_ != Mode::Hold) reading_.push_back(connections_.size());
    connections_.push_back({std::move(socket), "", false});
}

void LoopbackListener::read_from(std::size_t index) {
    std::array<char, 65536> buffer;
    const ssize_t got = ::recv(connections_[index].socket.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    std::lock_guard lock(mutex_);
    Connection& connection = connections_[index];
    if (got > 0) {
        if (mode_ == Mode::Record) connection.bytes.append(buffer.data(), static_cast<std::size_t>(got));
        return;
    }
    // End of stream, or a reset: either way the peer is done with this connection.
    connection.socket = platform::Handle();
    connection.ended = true;
    std::erase(reading_, index);
    ++ended_count_;
    changed_.notify_all();
}

std::string loopback_address(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

std::uint16_t unused_loopback_port() {
    return listening_or_throw().port;  // closed again on return
}

}  // namespace testing_support
