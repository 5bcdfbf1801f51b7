#pragma once
// Loopback TCP: the listening socket an agent's inbox stands on, the client end delivery and the
// doctor's probe use, and the bounded steps between them. Every wait here has a deadline; a
// peer that has gone away is an error value, never a signal that ends the process.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

enum class IpFamily : std::uint8_t { V4, V6 };

// An IP address and port as plain values: the address bytes in network order (the first 4 of
// them for V4), the port in host order.
struct SocketAddress {
    IpFamily family = IpFamily::V4;
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;
};

// The numeric address `host` of that family (dotted quad, or IPv6 without brackets) at `port`;
// nullopt for anything else. Never looks a name up. Any thread.
std::optional<SocketAddress> numeric_address(IpFamily family, std::string_view host, std::uint16_t port);

// A TCP socket listening on 127.0.0.1 at a port the system chose, and that port.
struct LoopbackListening {
    Handle socket;
    std::uint16_t port;
};
// Binds and listens (the system's largest backlog), not inherited by children, and
// non-blocking when asked (on Windows always: see connect_with_timeout). Does not wait. Any
// thread.
Result<LoopbackListening> listen_on_loopback(bool nonblocking);

// One connection waiting on a non-blocking listening socket, not inherited by children;
// nullopt when none is waiting (or taking it failed: the next readable event tries again).
// Does not wait. Any thread.
std::optional<Handle> accept_waiting(const Handle& listening);

// Connects, waiting at most the timeout; the connection comes back blocking and not inherited
// by children. On Windows every socket stays non-blocking, as waiting on it in wait_ready
// leaves it; the calls here that wait do so themselves, bounded. Any thread.
Result<Handle> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout);

// The two ends of a connected socket: the peer's and our own. Does not wait. Any thread.
Result<SocketAddress> peer_address(const Handle& connection);
Result<SocketAddress> local_address(const Handle& connection);

// Whether more bytes follow at once, so that the system may hold these back to send full
// segments (a hint; a system without it, Windows, sends at once).
enum class More { No, Yes };
// Writes every byte (continuing partial writes), giving up once the peer has taken nothing for
// `stall_limit`; waits at most that long for each stretch. Any thread.
Result<void> send_all(const Handle& connection, std::string_view bytes, More more,
                      std::chrono::milliseconds stall_limit);

// What one look at a connection found: bytes (`size` of them), nothing yet, the peer's end of
// stream, or a failure (a reset among them).
enum class Got { Data, Nothing, End, Failed };
struct Received {
    Got got = Got::Failed;
    std::size_t size = 0;
};
// Takes what has arrived, at most the buffer's size, without waiting. Any thread.
Received receive_now(const Handle& connection, std::span<char> buffer);

// Ends our side of the connection and waits, at most the timeout, until the peer has taken
// the record: it closes cleanly (end of stream) with every byte acknowledged. Anything else
// is an error: a reset (a peer that closed without reading), or a peer still holding the
// connection open when the time is up, however much of the record its kernel acknowledged.
// Any thread.
Result<void> await_receipt(const Handle& connection, std::chrono::milliseconds timeout);

// Makes every coming close of the socket, ours or the system's when this process dies, a reset
// (on) or an ordinary close (off). False when the socket refused the setting. Any thread.
bool set_reset_on_close(const Handle& connection, bool on);
// True when the socket's close would be a reset. Any thread.
bool resets_on_close(const Handle& connection);

// Makes the coming close of a connection we gave up on a reset, so that the peer does not
// go on receiving the rest of the record after it was queued elsewhere. Best effort. Any thread.
void abort_connection(const Handle& connection);

}  // namespace platform
