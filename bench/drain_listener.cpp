#include "drain_listener.hpp"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "bench_home.hpp"
#include "common/loopback.hpp"

namespace bench {
namespace {

bool watch(int epoll_fd, int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

DrainListener::DrainListener()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    auto listening = common::listen_on_loopback(/*nonblocking=*/true);
    if (!listening) throw std::runtime_error(listening.error());
    listening_ = std::move(listening->socket);
    if (!epoll_.valid()) throw_errno("epoll_create1");
    if (!wake_.valid()) throw_errno("eventfd");
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address_.sin_port = htons(listening->port);
    if (!watch(epoll_.get(), wake_.get()) || !watch(epoll_.get(), listening_.get())) {
        throw_errno("epoll_ctl");
    }
    thread_ = std::thread([this] { run(); });
}

DrainListener::~DrainListener() {
    const std::uint64_t one = 1;
    // Without the wake-up the join below would hang; a destructor can only try.
    static_cast<void>(::write(wake_.get(), &one, sizeof one));
    thread_.join();
}

std::string DrainListener::address_text() const {
    return "127.0.0.1:" + std::to_string(ntohs(address_.sin_port));
}

bool DrainListener::wait_for_closed(std::uint64_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (closed_.load() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void DrainListener::run() {
    std::unordered_map<int, common::Fd> open;
    std::array<epoll_event, 64> events;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        const int ready = ::epoll_wait(epoll_.get(), events.data(), events.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wake_.get()) return;
            if (fd == listening_.get()) {
                for (;;) {
                    common::Fd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                    if (!peer.valid()) break;  // nothing more pending, or the peer gave up
                    // A peer that cannot be watched is closed at once; its sender sees a reset
                    // at worst, and the benchmark's own check then reports it.
                    if (!watch(epoll_.get(), peer.get())) continue;
                    const int peer_fd = peer.get();
                    open.emplace(peer_fd, std::move(peer));
                }
                continue;
            }
            for (;;) {
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (got > 0) {
                    bytes_ += static_cast<std::uint64_t>(got);
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
                // End of stream or a reset: the peer is done. Closing drops it from epoll.
                open.erase(fd);
                ++closed_;
                break;
            }
        }
    }
}

}  // namespace bench
