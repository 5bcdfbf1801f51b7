#include "platform/socket.hpp"
#include "platform/detail_posix.hpp"

// Every wait is bounded by poll(): the connection attempt, each stretch in which the peer takes
// none of our bytes, and the wait for its close. The socket itself stays blocking; each send
// passes MSG_DONTWAIT instead, so that a full socket buffer turns into a bounded poll() rather
// than a write that blocks for as long as a frozen peer stays frozen. Every send also uses
// MSG_NOSIGNAL, so a peer that has gone away turns into an error value instead of a SIGPIPE
// that would end the whole process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace platform {
namespace {

// Polls one descriptor until an event or the deadline: 1, 0 at the deadline, or -1 with errno.
int poll_one_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    return detail::poll_until(&entry, 1, deadline);
}

// Waits for a non-blocking connect to finish; returns 0 or the errno that ended it.
int wait_for_connect(int fd, std::chrono::milliseconds timeout) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
    const int ready = poll_one_until(fd, POLLOUT, deadline);
    if (ready < 0) {
        return errno;
    }
    if (ready == 0) {
        return ETIMEDOUT;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

// The system's form of an address, and its length.
std::pair<sockaddr_storage, socklen_t> system_address(const SocketAddress& address) {
    sockaddr_storage storage{};
    if (address.family == IpFamily::V4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(address.port);
        std::memcpy(&in.sin_addr, address.bytes.data(), sizeof in.sin_addr);
        std::memcpy(&storage, &in, sizeof in);
        return {storage, sizeof in};
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(address.port);
    std::memcpy(&in6.sin6_addr, address.bytes.data(), sizeof in6.sin6_addr);
    std::memcpy(&storage, &in6, sizeof in6);
    return {storage, sizeof in6};
}

std::optional<SocketAddress> address_of(const sockaddr_storage& storage) {
    SocketAddress address;
    if (storage.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &storage, sizeof in);
        address.family = IpFamily::V4;
        std::memcpy(address.bytes.data(), &in.sin_addr, sizeof in.sin_addr);
        address.port = ntohs(in.sin_port);
        return address;
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &storage, sizeof in6);
        address.family = IpFamily::V6;
        std::memcpy(address.bytes.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
        address.port = ntohs(in6.sin6_port);
        return address;
    }
    return std::nullopt;
}

using NameCall = int (*)(int, sockaddr*, socklen_t*);
Result<SocketAddress> end_of(const Handle& connection, NameCall call, std::string_view what) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (call(connection.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return std::unexpected(last_error(what));
    }
    auto address = address_of(storage);
    if (!address) return std::unexpected(error_of(what, EAFNOSUPPORT));
    return *address;
}

}  // namespace

std::optional<SocketAddress> numeric_address(IpFamily family, std::string_view host, std::uint16_t port) {
    SocketAddress address;
    address.family = family;
    address.port = port;
    // inet_pton reads a C string: "127.0.0.1\0junk" would name 127.0.0.1.
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    if (::inet_pton(family == IpFamily::V4 ? AF_INET : AF_INET6, std::string(host).c_str(),
                    address.bytes.data()) != 1) {
        return std::nullopt;
    }
    return address;
}

Result<LoopbackListening> listen_on_loopback(bool nonblocking) {
    Handle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
    if (!socket.valid()) return std::unexpected(last_error("cannot create socket"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the system chooses
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(last_error("cannot bind"));
    }
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected(last_error("cannot read the bound port"));
    }
    if (::listen(socket.get(), SOMAXCONN) != 0) {
        return std::unexpected(last_error("cannot listen"));
    }
    return LoopbackListening{std::move(socket), ntohs(address.sin_port)};
}

std::optional<Handle> accept_waiting(const Handle& listening) {
    for (;;) {
        Handle connection{::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC)};
        if (connection.valid()) return connection;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return std::nullopt;
    }
}

Result<Handle> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout) {
    const auto [storage, length] = system_address(address);
    Handle socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        return std::unexpected(last_error("cannot create socket"));
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        // An interrupted non-blocking connect goes on in the background, like EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) {
            return std::unexpected(last_error("cannot connect"));
        }
        if (const int error = wait_for_connect(socket.get(), timeout); error != 0) {
            return std::unexpected(error_of("cannot connect", error));
        }
    }
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(last_error("cannot make socket blocking"));
    }
    return socket;
}

Result<SocketAddress> peer_address(const Handle& connection) {
    return end_of(connection, ::getpeername, "cannot name the peer");
}

Result<SocketAddress> local_address(const Handle& connection) {
    return end_of(connection, ::getsockname, "cannot name our end");
}

Result<void> send_all(const Handle& connection, std::string_view bytes, More more,
                      std::chrono::milliseconds stall_limit) {
    const int flags = (more == More::Yes ? MSG_MORE : 0) | MSG_NOSIGNAL | MSG_DONTWAIT;
    while (!bytes.empty()) {
        const ssize_t written = ::send(connection.get(), bytes.data(), bytes.size(), flags);
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(last_error("cannot write message"));
        }
        // A reset or a closed peer also wakes poll; the next send then names the error.
        const int ready =
            poll_one_until(connection.get(), POLLOUT, std::chrono::steady_clock::now() + stall_limit);
        if (ready < 0) {
            return std::unexpected(last_error("cannot write message"));
        }
        if (ready == 0) {
            return std::unexpected(Error{Fail::Other,
                                         "cannot write message: the receiver took nothing for " +
                                             std::to_string(stall_limit.count()) + " ms",
                                         ETIMEDOUT});
        }
    }
    return {};
}

Received receive_now(const Handle& connection, std::span<char> buffer) {
    for (;;) {
        const ssize_t got = ::recv(connection.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {errno == EAGAIN || errno == EWOULDBLOCK ? Got::Nothing : Got::Failed};
        if (got == 0) return {Got::End};
        return {Got::Data, static_cast<std::size_t>(got)};
    }
}

Result<void> await_receipt(const Handle& connection, std::chrono::milliseconds timeout) {
    using std::chrono::steady_clock;
    const int fd = connection.get();
    if (::shutdown(fd, SHUT_WR) != 0) {
        return std::unexpected(last_error("cannot end message"));
    }
    const auto deadline = steady_clock::now() + timeout;
    bool peer_closed = false;
    for (;;) {
        // A peer that closed with our bytes unread, or before they arrived, answers with a
        // reset: the record never reached the agent.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) return std::unexpected(error_of("message not received", error));
        // Bytes (and our end of stream) that the peer's kernel has not acknowledged yet.
        int unacknowledged = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) {
            return std::unexpected(last_error("message not received"));
        }
        // A peer that closes cleanly after everything was acknowledged has read it all: with
        // unread bytes its close would have been a reset.
        if (peer_closed && unacknowledged == 0) return {};
        if (steady_clock::now() >= deadline) {
            // Bytes the kernel acknowledged may still sit unread in a frozen or stuck agent's
            // socket, where nothing guarantees they are ever read: only the close counts.
            return std::unexpected(Error{Fail::Other,
                                         peer_closed
                                             ? "message not received: no acknowledgement in time"
                                             : "message not received: the receiver did not close the "
                                               "connection in time",
                                         ETIMEDOUT});
        }
        if (peer_closed) {
            // Acknowledgements and resets arrive without waking poll on a closed stream.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const int ready = poll_one_until(fd, POLLIN, deadline);
        if (ready < 0) return std::unexpected(last_error("message not received"));
        if (ready == 0) continue;
        // Nothing is expected back; whatever the peer sends is read only to reach its close.
        std::array<char, 512> ignored;
        const ssize_t got = ::recv(fd, ignored.data(), ignored.size(), MSG_DONTWAIT);
        if (got == 0) peer_closed = true;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return std::unexpected(last_error("message not received"));
        }
    }
}

// Lingering on with a time of zero makes close() send a reset and drop whatever is still
// queued, instead of the kernel going on trying to hand the rest over.
bool set_reset_on_close(const Handle& connection, bool on) {
    const linger value{.l_onoff = on ? 1 : 0, .l_linger = 0};
    return ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0;
}

bool resets_on_close(const Handle& connection) {
    linger value{};
    socklen_t length = sizeof value;
    return ::getsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &value, &length) == 0 &&
           value.l_onoff == 1 && value.l_linger == 0;
}

void abort_connection(const Handle& connection) {
    // Best effort: without it the close is an ordinary one, and a late reader gets a duplicate.
    (void)set_reset_on_close(connection, true);
}

}  // namespace platform
