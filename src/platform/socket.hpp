#pragma once
// The small loopback TCP client both delivery and the doctor's probe use, and the loopback
// listening socket that stands on the other end.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/handle.hpp"

namespace common {

// A numeric IPv4 "a.b.c.d:port" or IPv6 "[addr]:port"; never looks a name up.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// True for an address on this machine's loopback: 127.0.0.0/8, ::1 and ::ffff:127.x.x.x.
bool is_loopback(const SocketAddress& address);

// "127.0.0.1:<port>": the address text of a loopback listener, as the registry holds it.
std::string loopback_address(std::uint16_t port);

// A TCP socket listening on 127.0.0.1 at a port the system chose, and that port.
struct LoopbackListening {
    platform::Handle socket;
    std::uint16_t port;
};
// Binds and listens (backlog SOMAXCONN), close-on-exec, and non-blocking when asked; the
// error carries the system's description.
std::expected<LoopbackListening, std::string> listen_on_loopback(bool nonblocking);

// Connects, giving up after the timeout; the error carries the system's description.
std::expected<platform::Handle, std::string> connect_with_timeout(const SocketAddress& address,
                                                        std::chrono::milliseconds timeout);

// Writes one complete wire record (continuing partial writes) and flushes; fails once the
// peer has taken no byte for `stall_limit`. A framed text of 2^32 bytes or more is refused
// before anything is written.
std::expected<void, std::string> write_framed_message(
    const platform::Handle& connection, std::string_view from, std::string_view text,
    std::chrono::milliseconds stall_limit = std::chrono::seconds(2));

// Ends our side of the connection and waits, at most the timeout, until the peer has taken
// the record: it closes cleanly (end of stream) with every byte acknowledged. Anything else
// is an error: a reset (a peer that closed without reading), or a peer still holding the
// connection open when the time is up, however much of the record its kernel acknowledged.
std::expected<void, std::string> await_receipt(const platform::Handle& connection,
                                               std::chrono::milliseconds timeout);

// Makes every coming close of the socket, ours or the kernel's when this process dies, a reset
// (on) or an ordinary close (off). False when the socket refused the setting.
bool set_reset_on_close(int fd, bool on);
// True when the socket's close would be a reset.
bool resets_on_close(int fd);

// Makes the coming close of a connection we gave up on a reset, so that the peer does not
// go on receiving the rest of the record after it was queued elsewhere.
void abort_connection(const platform::Handle& connection);

}  // namespace common
