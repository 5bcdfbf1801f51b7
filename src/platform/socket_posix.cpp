#include "common/loopback.hpp"

// Every wait is bounded by poll(): the connection attempt, each stretch in which the peer takes
// none of our bytes, and the wait for its close. The socket itself stays blocking; each send
// passes MSG_DONTWAIT instead, so that a full socket buffer turns into a bounded poll() rather
// than a write that blocks for as long as a frozen peer stays frozen. Every send also uses
// MSG_NOSIGNAL, so a peer that has gone away turns into an error value instead of a SIGPIPE
// that would end the whole process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/error.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"

namespace common {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    const auto port = parse_decimal(text, 65535);
    if (!port) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

std::optional<SocketAddress> parse_ipv4(std::string_view host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, std::string(host).c_str(), &address.sin_addr) != 1) {
        return std::nullopt;
    }
    SocketAddress result;
    std::memcpy(&result.storage, &address, sizeof address);
    result.length = sizeof address;
    return result;
}

std::optional<SocketAddress> parse_ipv6(std::string_view host, std::uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address.sin6_addr) != 1) {
        return std::nullopt;
    }
    SocketAddress result;
    std::memcpy(&result.storage, &address, sizeof address);
    result.length = sizeof address;
    return result;
}
// Polls one descriptor until an event or the deadline: 1, 0 at the deadline, or -1 with errno.
int poll_one_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    return platform::poll_until(&entry, 1, deadline);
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

// Writes every byte, giving up once the peer has taken nothing for `stall_limit`.
std::expected<void, std::string> send_all(int fd, std::string_view bytes, int flags,
                                          std::chrono::milliseconds stall_limit) {
    while (!bytes.empty()) {
        const ssize_t written =
            ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(platform::errno_text("cannot write message", errno));
        }
        // A reset or a closed peer also wakes poll; the next send then names the error.
        const int ready = poll_one_until(fd, POLLOUT, std::chrono::steady_clock::now() + stall_limit);
        if (ready < 0) {
            return std::unexpected(platform::errno_text("cannot write message", errno));
        }
        if (ready == 0) {
            return std::unexpected("cannot write message: the receiver took nothing for " +
                                   std::to_string(stall_limit.count()) + " ms");
        }
    }
    return {};
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    // inet_pton reads a C string: "127.0.0.1\0junk:80" would name 127.0.0.1.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) {
        return std::nullopt;
    }
    const std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return parse_ipv6(host.substr(1, host.size() - 2), *port);
    }
    return parse_ipv4(host, *port);
}

bool is_loopback(const SocketAddress& address) {
    if (address.storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address.storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        // The IPv4-mapped form reaches the IPv4 address it carries in its last four bytes.
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

std::string loopback_address(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

std::expected<LoopbackListening, std::string> listen_on_loopback(bool nonblocking) {
    platform::Handle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
    if (!socket.valid()) return std::unexpected(platform::errno_text("cannot create socket", errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the system chooses
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(platform::errno_text("cannot bind", errno));
    }
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected(platform::errno_text("cannot read the bound port", errno));
    }
    if (::listen(socket.get(), SOMAXCONN) != 0) {
        return std::unexpected(platform::errno_text("cannot listen", errno));
    }
    return LoopbackListening{std::move(socket), ntohs(address.sin_port)};
}

std::expected<platform::Handle, std::string> connect_with_timeout(const SocketAddress& address,
                                                    std::chrono::milliseconds timeout) {
    platform::Handle socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        return std::unexpected(platform::errno_text("cannot create socket", errno));
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                  address.length) != 0) {
        // An interrupted non-blocking connect goes on in the background, like EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) {
            return std::unexpected(platform::errno_text("cannot connect", errno));
        }
        if (const int error = wait_for_connect(socket.get(), timeout); error != 0) {
            return std::unexpected(platform::errno_text("cannot connect", error));
        }
    }
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(platform::errno_text("cannot make socket blocking", errno));
    }
    return socket;
}

std::expected<void, std::string> write_framed_message(const platform::Handle& connection,
                                                      std::string_view from, std::string_view text,
                                                      std::chrono::milliseconds stall_limit) {
    // Checked before anything is built or written, so an impossible record never leaves a
    // half-written prefix on the wire.
    const auto prefix = length_prefix(framed_size(from, text));
    if (!prefix) {
        return std::unexpected(prefix.error());
    }
    // The text goes out from where it lies: a copy of a message of tens of MiB would double
    // what a send holds. MSG_MORE holds each piece back so that the record leaves in full
    // segments instead of a tiny packet that Nagle's algorithm would make the rest wait behind.
    std::string head(reinterpret_cast<const char*>(prefix->data()), prefix->size());
    if (!from.empty()) head.append(reply_to_prefix).append(from).push_back('\n');
    for (const std::string_view piece : {std::string_view(head), text}) {
        if (auto sent = send_all(connection.get(), piece, MSG_MORE, stall_limit); !sent) return sent;
    }
    // send() on a TCP socket returns once the kernel holds the bytes; there is no user-space
    // buffer left to flush, and the kernel holding them says nothing about the peer having them.
    return send_all(connection.get(), "\n", 0, stall_limit);
}

std::expected<void, std::string> await_receipt(const platform::Handle& connection,
                                               std::chrono::milliseconds timeout) {
    using std::chrono::steady_clock;
    const int fd = connection.get();
    if (::shutdown(fd, SHUT_WR) != 0) {
        return std::unexpected(platform::errno_text("cannot end message", errno));
    }
    const auto deadline = steady_clock::now() + timeout;
    bool peer_closed = false;
    for (;;) {
        // A peer that closed with our bytes unread, or before they arrived, answers with a
        // reset: the record never reached the agent.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) return std::unexpected(platform::errno_text("message not received", error));
        // Bytes (and our end of stream) that the peer's kernel has not acknowledged yet.
        int unacknowledged = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) {
            return std::unexpected(platform::errno_text("message not received", errno));
        }
        // A peer that closes cleanly after everything was acknowledged has read it all: with
        // unread bytes its close would have been a reset.
        if (peer_closed && unacknowledged == 0) return {};
        if (steady_clock::now() >= deadline) {
            // Bytes the kernel acknowledged may still sit unread in a frozen or stuck agent's
            // socket, where nothing guarantees they are ever read: only the close counts.
            return std::unexpected(peer_closed
                                       ? "message not received: no acknowledgement in time"
                                       : "message not received: the receiver did not close the "
                                         "connection in time");
        }
        if (peer_closed) {
            // Acknowledgements and resets arrive without waking poll on a closed stream.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const int ready = poll_one_until(fd, POLLIN, deadline);
        if (ready < 0) return std::unexpected(platform::errno_text("message not received", errno));
        if (ready == 0) continue;
        // Nothing is expected back; whatever the peer sends is read only to reach its close.
        std::array<char, 512> ignored;
        const ssize_t got = ::recv(fd, ignored.data(), ignored.size(), MSG_DONTWAIT);
        if (got == 0) peer_closed = true;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return std::unexpected(platform::errno_text("message not received", errno));
        }
    }
}

// Lingering on with a time of zero makes close() send a reset and drop whatever is still
// queued, instead of the kernel going on trying to hand the rest over.
bool set_reset_on_close(int fd, bool on) {
    const linger value{.l_onoff = on ? 1 : 0, .l_linger = 0};
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value) == 0;
}

bool resets_on_close(int fd) {
    linger value{};
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &value, &length) == 0 && value.l_onoff == 1 &&
           value.l_linger == 0;
}

void abort_connection(const platform::Handle& connection) {
    // Best effort: without it the close is an ordinary one, and a late reader gets a duplicate.
    (void)set_reset_on_close(connection.get(), true);
}

}  // namespace common
