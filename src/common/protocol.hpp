#pragma once
// The direct-delivery wire record (4-byte big-endian length, then the framed text), written
// and read here alone; the small TCP client both delivery and the doctor's probe use, and the
// loopback listening socket that stands on the other end.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.hpp"

namespace common {

// "__REPLY_TO__:<from>\n<text>\n", or "<text>\n" when from is empty.
std::string frame_message(std::string_view from, std::string_view text);

// What opens a framed text's reply-to line.
inline constexpr std::string_view reply_to_prefix = "__REPLY_TO__:";

// A stored framed text read back: the sender of its reply-to line (empty without one) and the
// text without its final line feed, both views into the framed text.
struct FramedParts {
    std::string_view from;
    std::string_view text;
};
FramedParts split_framed(std::string_view framed);

// The 4-byte big-endian length prefix for a framed text of that many bytes; refused when
// the size does not fit in 32 bits.
std::expected<std::array<unsigned char, 4>, std::string> length_prefix(std::size_t framed_size);

// One wire record read as it arrives, in pieces of any size, with a bounded memory whatever
// its length. It is refused at the first sign that `send` could not have written it: a
// length above the largest taken, bytes past the record, a NUL byte, ill-formed UTF-8 (even
// split between pieces), a reply-to line whose id is not an agent id, or no text after it
// but white space.
class RecordReader {
  public:
    explicit RecordReader(std::uint32_t largest_framed);

    // Takes the next bytes of the connection and gives back the part of them that belongs to
    // the framed text, unchanged and in order, to be stored as it comes; or why the record is
    // refused, after which nothing more is taken.
    std::expected<std::string_view, std::string> take(std::string_view bytes);
    // The framed text's length, once the prefix is in and accepted.
    std::optional<std::uint32_t> length() const;
    // True once the whole framed text is in and was found well-formed.
    bool complete() const { return complete_; }

  private:
    std::expected<void, std::string> check(std::string_view framed);
    std::expected<void, std::string> check_reply_to_line(bool whole_text_in);
    std::expected<void, std::string> finish();

    std::uint32_t largest_;
    std::array<unsigned char, 4> prefix_{};
    std::size_t prefix_in_ = 0;
    std::uint32_t length_ = 0;
    std::uint32_t framed_in_ = 0;
    // The first bytes of the framed text until the reply-to question is settled: at most a
    // reply-to line's worth.
    std::string head_;
    bool head_settled_ = false;
    std::uint32_t reply_line_ = 0;  // bytes of the reply-to line, line feed included
    std::string unfinished_;        // an incomplete UTF-8 sequence at the end of the last piece
    char last_ = 0;
    std::uint32_t visible_end_ = 0;  // where the last character that is not white space ends
    bool refused_ = false;
    bool complete_ = false;
};

// A numeric IPv4 "a.b.c.d:port" or IPv6 "[addr]:port"; never looks a name up.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// True for an address on this machine's loopback: 127.0.0.0/8, ::1 and ::ffff:127.x.x.x.
bool is_loopback(const SocketAddress& address);

// A TCP socket listening on 127.0.0.1 at a port the system chose, and that port.
struct LoopbackListening {
    Fd socket;
    std::uint16_t port;
};
// Binds and listens (backlog SOMAXCONN), close-on-exec, and non-blocking when asked; the
// error carries the system's description.
std::expected<LoopbackListening, std::string> listen_on_loopback(bool nonblocking);

// Connects, giving up after the timeout; the error carries the system's description.
std::expected<Fd, std::string> connect_with_timeout(const SocketAddress& address,
                                                        std::chrono::milliseconds timeout);

// Writes one complete wire record (continuing partial writes) and flushes; fails once the
// peer has taken no byte for `stall_limit`. A framed text of 2^32 bytes or more is refused
// before anything is written.
std::expected<void, std::string> write_framed_message(
    const Fd& connection, std::string_view from, std::string_view text,
    std::chrono::milliseconds stall_limit = std::chrono::seconds(2));

// Ends our side of the connection and waits, at most the timeout, until the peer has taken
// the record: it closes cleanly (end of stream) with every byte acknowledged. Anything else
// is an error: a reset (a peer that closed without reading), or a peer still holding the
// connection open when the time is up, however much of the record its kernel acknowledged.
std::expected<void, std::string> await_receipt(const Fd& connection,
                                               std::chrono::milliseconds timeout);

// Makes every coming close of the socket, ours or the kernel's when this process dies, a reset
// (on) or an ordinary close (off). False when the socket refused the setting.
bool set_reset_on_close(int fd, bool on);
// True when the socket's close would be a reset.
bool resets_on_close(int fd);

// Makes the coming close of a connection we gave up on a reset, so that the peer does not
// go on receiving the rest of the record after it was queued elsewhere.
void abort_connection(const Fd& connection);

}  // namespace common
