#include "common/protocol.hpp"

// The client side of direct delivery. Every wait is bounded by poll(): the connection attempt,
// each stretch in which the peer takes none of our bytes, and the wait for its close. The socket
// itself stays blocking; each send passes MSG_DONTWAIT instead, so that a full socket buffer
// turns into a bounded poll() rather than a write that blocks for as long as a frozen peer
// stays frozen. Every send also uses MSG_NOSIGNAL, so a peer that has gone away turns into an
// error value instead of a SIGPIPE that would end the whole process.
//
// The reading side judges a record piece by piece, so the listener can write it to disk as it
// arrives. What it cannot judge from one piece it carries to the next: an unfinished UTF-8
// sequence (three bytes at most) and the text's first bytes until the reply-to question is
// settled (one reply-to line at most).

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/errors.hpp"
#include "common/mirlery.hpp"
#include "common/text.hpp"

namespace common {
namespace {

// The longest reply-to line an accepted sender id makes, line feed included.
constexpr std::size_t kLongestReplyLine = reply_to_prefix.size() + kLongestAgentId + 1;

}  // namespace

FramedParts split_framed(std::string_view framed) {
    FramedParts parts;
    if (framed.starts_with(reply_to_prefix)) {
        framed.remove_prefix(reply_to_prefix.size());
        const std::size_t end = framed.find('\n');
        parts.from = framed.substr(0, end);
        framed = end == std::string_view::npos ? std::string_view() : framed.substr(end + 1);
    }
    if (framed.ends_with('\n')) framed.remove_suffix(1);
    parts.text = framed;
    return parts;
}

namespace {

std::size_t framed_size(std::string_view from, std::string_view text) {
    const std::size_t reply_line = from.empty() ? 0 : reply_to_prefix.size() + from.size() + 1;
    return reply_line + text.size() + 1;
}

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

std::uint32_t decode_length(const std::array<unsigned char, 4>& prefix) {
    return std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
           std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
}

// The length of the UTF-8 sequence `lead` begins; 1 for a byte that cannot begin one, which
// the validation then refuses.
std::size_t sequence_length(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// How many bytes at the end of `bytes` begin a sequence that the next piece has to finish.
std::size_t unfinished_tail(std::string_view bytes) {
    const std::size_t look = std::min<std::size_t>(3, bytes.size());
    for (std::size_t back = 1; back <= look; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) != 0x80) return sequence_length(byte) > back ? back : 0;
    }
    return 0;
}

// Polls one descriptor until an event or the deadline: 1, 0 at the deadline, or -1 with errno.
int poll_one_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    return poll_until(&entry, 1, deadline);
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
            return std::unexpected(errno_text("cannot write message", errno));
        }
        // A reset or a closed peer also wakes poll; the next send then names the error.
        const int ready = poll_one_until(fd, POLLOUT, std::chrono::steady_clock::now() + stall_limit);
        if (ready < 0) {
            return std::unexpected(errno_text("cannot write message", errno));
        }
        if (ready == 0) {
            return std::unexpected("cannot write message: the receiver took nothing for " +
                                   std::to_string(stall_limit.count()) + " ms");
        }
    }
    return {};
}

}  // namespace

std::string frame_message(std::string_view from, std::string_view text) {
    std::string framed;
    framed.reserve(framed_size(from, text));
    if (!from.empty()) {
        framed.append(reply_to_prefix).append(from).push_back('\n');
    }
    framed.append(text).push_back('\n');
    return framed;
}

std::expected<std::array<unsigned char, 4>, std::string> length_prefix(std::size_t size) {
    if (size > UINT32_MAX) {
        return std::unexpected("message too large: " + std::to_string(size) +
                               " bytes framed, the length prefix holds at most 4294967295");
    }
    const auto length = static_cast<std::uint32_t>(size);
    return std::array<unsigned char, 4>{
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

RecordReader::RecordReader(std::uint32_t largest_framed) : largest_(largest_framed) {}

std::optional<std::uint32_t> RecordReader::length() const {
    if (prefix_in_ < prefix_.size() || length_ > largest_) return std::nullopt;
    return length_;
}

std::expected<std::string_view, std::string> RecordReader::take(std::string_view bytes) {
    const auto refuse = [this](std::string why) {
        refused_ = true;
        return std::unexpected(std::move(why));
    };
    if (refused_) return refuse("record already refused");
    while (prefix_in_ < prefix_.size() && !bytes.empty()) {
        prefix_[prefix_in_++] = static_cast<unsigned char>(bytes.front());
        bytes.remove_prefix(1);
        if (prefix_in_ < prefix_.size()) continue;
        length_ = decode_length(prefix_);
        if (length_ > largest_) {
            return refuse("record of " + std::to_string(length_) + " bytes, more than the " +
                          std::to_string(largest_) + " taken");
        }
    }
    if (prefix_in_ < prefix_.size()) return std::string_view();
    if (bytes.size() > length_ - framed_in_) return refuse("bytes after the record");
    // Nothing new to judge, except for a length of zero: that record ends with its prefix.
    if (bytes.empty() && (complete_ || framed_in_ < length_)) return bytes;
    framed_in_ += static_cast<std::uint32_t>(bytes.size());
    if (!bytes.empty()) last_ = bytes.back();
    if (auto checked = check(bytes); !checked) return refuse(checked.error());
    if (framed_in_ == length_) {
        if (auto finished = finish(); !finished) return refuse(finished.error());
        complete_ = true;
    }
    return bytes;
}

std::expected<void, std::string> RecordReader::check(std::string_view framed) {
    if (!head_settled_) head_.append(framed.substr(0, kLongestReplyLine - head_.size()));
    if (framed.find('\0') != std::string_view::npos) return std::unexpected("the text holds a NUL byte");
    const std::unexpected<std::string> ill_formed("the text is not valid UTF-8");
    std::uint32_t at = framed_in_ - static_cast<std::uint32_t>(framed.size());
    // Where the last character that is not white space ends, as an offset in the framed text.
    const auto note_visible = [this](std::string_view whole, std::uint32_t start) {
        const std::string_view visible = trim_white_space(whole);
        if (!visible.empty()) visible_end_ = start + static_cast<std::uint32_t>(visible.data() + visible.size() - whole.data());
    };
    if (!unfinished_.empty()) {
        const std::size_t wanted = sequence_length(static_cast<unsigned char>(unfinished_.front()));
        const std::size_t moved = std::min(wanted - unfinished_.size(), framed.size());
        unfinished_.append(framed.substr(0, moved));
        framed.remove_prefix(moved);
        at += static_cast<std::uint32_t>(moved);
        if (unfinished_.size() == wanted) {
            if (!is_valid_utf8(unfinished_)) return ill_formed;
            note_visible(unfinished_, at - static_cast<std::uint32_t>(wanted));
            unfinished_.clear();
        }
    }
    if (unfinished_.empty()) {
        const std::size_t tail = unfinished_tail(framed);
        const std::string_view whole = framed.substr(0, framed.size() - tail);
        if (!is_valid_utf8(whole)) return ill_formed;
        note_visible(whole, at);
        unfinished_.assign(framed.substr(framed.size() - tail));
    }
    return head_settled_ ? std::expected<void, std::string>() : check_reply_to_line(false);
}

// The head holds the text's first bytes, up to the longest reply-to line there can be.
std::expected<void, std::string> RecordReader::check_reply_to_line(bool whole_text_in) {
    const std::size_t shared = std::min(head_.size(), reply_to_prefix.size());
    const bool plain_text = head_.compare(0, shared, reply_to_prefix, 0, shared) != 0 ||
                            (whole_text_in && head_.size() < reply_to_prefix.size());
    const std::size_t end = head_.find('\n', reply_to_prefix.size());
    if (!plain_text) {
        if (head_.size() < reply_to_prefix.size()) return {};
        if (end == std::string::npos) {
            if (whole_text_in || head_.size() == kLongestReplyLine) {
                return std::unexpected("the reply-to line does not end");
            }
            return {};
        }
        const std::string_view id = std::string_view(head_).substr(
            reply_to_prefix.size(), end - reply_to_prefix.size());
        if (!is_agent_id(id)) return std::unexpected("the reply-to line names no valid agent id");
        reply_line_ = static_cast<std::uint32_t>(end + 1);
    }
    head_settled_ = true;
    std::string().swap(head_);
    return {};
}

std::expected<void, std::string> RecordReader::finish() {
    if (!unfinished_.empty()) return std::unexpected("the text is not valid UTF-8");
    if (!head_settled_) {
        if (auto settled = check_reply_to_line(true); !settled) return settled;
    }
    // frame_message ends every text with a line feed; a text of that line feed alone was empty.
    std::uint32_t text = length_ - reply_line_;
    if (text > 0 && last_ == '\n') --text;
    if (text == 0) return std::unexpected("the record holds no text");
    // send trims its text and refuses what is left empty; the reply-to line's characters all
    // end before the text begins.
    if (visible_end_ <= reply_line_) return std::unexpected("the text is only white space");
    return {};
}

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

std::expected<LoopbackListening, std::string> listen_on_loopback(bool nonblocking) {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
    if (!socket.valid()) return std::unexpected(errno_text("cannot create socket", errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the system chooses
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(errno_text("cannot bind", errno));
    }
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected(errno_text("cannot read the bound port", errno));
    }
    if (::listen(socket.get(), SOMAXCONN) != 0) {
        return std::unexpected(errno_text("cannot listen", errno));
    }
    return LoopbackListening{std::move(socket), ntohs(address.sin_port)};
}

std::expected<Fd, std::string> connect_with_timeout(const SocketAddress& address,
                                                    std::chrono::milliseconds timeout) {
    Fd socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        return std::unexpected(errno_text("cannot create socket", errno));
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                  address.length) != 0) {
        // An interrupted non-blocking connect goes on in the background, like EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) {
            return std::unexpected(errno_text("cannot connect", errno));
        }
        if (const int error = wait_for_connect(socket.get(), timeout); error != 0) {
            return std::unexpected(errno_text("cannot connect", error));
        }
    }
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(errno_text("cannot make socket blocking", errno));
    }
    return socket;
}

std::expected<void, std::string> write_framed_message(const Fd& connection,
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

std::expected<void, std::string> await_receipt(const Fd& connection,
                                               std::chrono::milliseconds timeout) {
    using std::chrono::steady_clock;
    const int fd = connection.get();
    if (::shutdown(fd, SHUT_WR) != 0) {
        return std::unexpected(errno_text("cannot end message", errno));
    }
    const auto deadline = steady_clock::now() + timeout;
    bool peer_closed = false;
    for (;;) {
        // A peer that closed with our bytes unread, or before they arrived, answers with a
        // reset: the record never reached the agent.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) return std::unexpected(errno_text("message not received", error));
        // Bytes (and our end of stream) that the peer's kernel has not acknowledged yet.
        int unacknowledged = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) {
            return std::unexpected(errno_text("message not received", errno));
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
        if (ready < 0) return std::unexpected(errno_text("message not received", errno));
        if (ready == 0) continue;
        // Nothing is expected back; whatever the peer sends is read only to reach its close.
        std::array<char, 512> ignored;
        const ssize_t got = ::recv(fd, ignored.data(), ignored.size(), MSG_DONTWAIT);
        if (got == 0) peer_closed = true;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return std::unexpected(errno_text("message not received", errno));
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

void abort_connection(const Fd& connection) {
    // Best effort: without it the close is an ordinary one, and a late reader gets a duplicate.
    (void)set_reset_on_close(connection.get(), true);
}

}  // namespace common
