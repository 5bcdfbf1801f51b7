#pragma once
// The direct-delivery wire record (4-byte big-endian length, then the framed text) and
// the small TCP client both delivery and the doctor's probe use.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// "__REPLY_TO__:<from>\n<text>\n", or "<text>\n" when from is empty.
std::string frame_message(std::string_view from, std::string_view text);

// The 4-byte big-endian length prefix for a framed text of that many bytes; refused when
// the size does not fit in 32 bits.
std::expected<std::array<unsigned char, 4>, std::string> length_prefix(std::size_t framed_size);

// A numeric IPv4 "a.b.c.d:port" or IPv6 "[addr]:port"; never looks a name up.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Owns one socket descriptor; closes it on destruction.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Connects, giving up after the timeout; the error carries the system's description.
std::expected<Socket, std::string> connect_with_timeout(const SocketAddress& address,
                                                        std::chrono::milliseconds timeout);

// Writes one complete wire record (continuing partial writes) and flushes. A framed text
// of 2^32 bytes or more is refused before anything is written.
std::expected<void, std::string> write_framed_message(const Socket& connection,
                                                      std::string_view from, std::string_view text);

// Ends our side of the connection and waits, at most the timeout, until the peer has taken
// the record: it closes cleanly after acknowledging every byte, or still holds the
// connection open with every byte acknowledged when the time is up. A peer that closed
// without reading answers with a reset, which is an error: the record never arrived.
std::expected<void, std::string> await_receipt(const Socket& connection,
                                               std::chrono::milliseconds timeout);

}  // namespace common
