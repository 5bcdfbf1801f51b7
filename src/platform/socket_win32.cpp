#include "platform/socket.hpp"

// Every socket made here is non-blocking for its whole life and not inherited by children:
// wait_ready watches a socket through WSAEventSelect, which leaves it non-blocking anyway, so
// the calls below that wait (the connection attempt, each stretch in which the peer takes none
// of our bytes, the wait for its close) do so with WSAPoll, each bounded by its deadline.
// Winsock has no SIGPIPE to guard against: a peer that has gone away is an error from send.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Winsock is started once for the whole process, whichever thread asks first, and never
// stopped: sockets may be closed by destructors that run at exit.
const Error* winsock_failure() {
    static const std::optional<Error> failure = []() -> std::optional<Error> {
        WSADATA data{};
        if (const int code = ::WSAStartup(MAKEWORD(2, 2), &data); code != 0) {
            return error_of("cannot start Winsock", code);
        }
        return std::nullopt;
    }();
    return failure ? &*failure : nullptr;
}

SOCKET socket_of(const Handle& handle) {
    return handle.valid() ? reinterpret_cast<SOCKET>(handle.get()) : INVALID_SOCKET;
}

Error socket_error(std::string_view what) { return error_of(what, ::WSAGetLastError()); }

// A new TCP socket of the family: non-blocking, not inherited.
Result<Handle> new_socket(int family) {
    if (const Error* failed = winsock_failure()) return std::unexpected(*failed);
    const SOCKET made =
        ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (made == INVALID_SOCKET) return std::unexpected(socket_error("cannot create socket"));
    Handle held = Handle::of_socket(reinterpret_cast<NativeHandle>(made));
    u_long on = 1;
    if (::ioctlsocket(made, FIONBIO, &on) != 0) return std::unexpected(socket_error("cannot create socket"));
    return held;
}

// Polls one socket until an event or the deadline: 1, 0 at the deadline, or -1 (WSAGetLastError).
int poll_one_until(SOCKET socket, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        WSAPOLLFD entry{};
        entry.fd = socket;
        entry.events = events;
        // WSAPoll takes an int of milliseconds: a far deadline is waited for in slices.
        const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(std::clamp<long long>(left, 0, 60'000)));
        if (ready != 0 || left <= 60'000) return ready;
    }
}

int pending_error(SOCKET socket) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return ::WSAGetLastError();
    }
    return error;
}

std::pair<sockaddr_storage, int> system_address(const SocketAddress& address) {
    sockaddr_storage storage{};
    if (address.family == IpFamily::V4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = ::htons(address.port);
        std::memcpy(&in.sin_addr, address.bytes.data(), sizeof in.sin_addr);
        std::memcpy(&storage, &in, sizeof in);
        return {storage, static_cast<int>(sizeof in)};
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = ::htons(address.port);
    std::memcpy(&in6.sin6_addr, address.bytes.data(), sizeof in6.sin6_addr);
    std::memcpy(&storage, &in6, sizeof in6);
    return {storage, static_cast<int>(sizeof in6)};
}

std::optional<SocketAddress> address_of(const sockaddr_storage& storage) {
    SocketAddress address;
    if (storage.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &storage, sizeof in);
        address.family = IpFamily::V4;
        std::memcpy(address.bytes.data(), &in.sin_addr, sizeof in.sin_addr);
        address.port = ::ntohs(in.sin_port);
        return address;
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &storage, sizeof in6);
        address.family = IpFamily::V6;
        std::memcpy(address.bytes.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
        address.port = ::ntohs(in6.sin6_port);
        return address;
    }
    return std::nullopt;
}

using NameCall = int(WSAAPI*)(SOCKET, sockaddr*, int*);
Result<SocketAddress> end_of(const Handle& connection, NameCall call, std::string_view what) {
    sockaddr_storage storage{};
    int length = sizeof storage;
    if (call(socket_of(connection), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return std::unexpected(socket_error(what));
    }
    auto address = address_of(storage);
    if (!address) return std::unexpected(error_of(what, WSAEAFNOSUPPORT));
    return *address;
}

// Whether an end of stream that recv reported was a reset. Windows fails the recv itself;
// Wine reports a reset as an ordinary end of stream, and only its poll tells them apart (an
// error beside the hang-up), which asks nothing Windows would answer otherwise.
bool ended_by_reset(SOCKET socket) {
    WSAPOLLFD entry{};
    entry.fd = socket;
    entry.events = POLLRDNORM;
    return ::WSAPoll(&entry, 1, 0) > 0 && (entry.revents & POLLERR) != 0;
}

// The bytes (and our end of stream) the peer's system has not acknowledged yet; nullopt where
// the system cannot tell (before Windows 10 1703, and under Wine). The question and its
// answer (TCP_INFO_v0) are spelled out here: the headers offer them only to programs that
// require Windows 10 1703.
std::optional<unsigned long> unacknowledged(SOCKET socket) {
    constexpr DWORD kTcpInfo = _WSAIORW(IOC_VENDOR, 39);  // SIO_TCP_INFO
    struct {
        int State;
        ULONG Mss;
        ULONG64 ConnectionTimeMs;
        BOOLEAN TimestampsEnabled;
        ULONG RttUs, MinRttUs, BytesInFlight, Cwnd, SndWnd, RcvWnd, RcvBuf;
        ULONG64 BytesOut, BytesIn;
        ULONG BytesReordered, BytesRetrans, FastRetrans, DupAcksIn, TimeoutEpisodes;
        UCHAR SynRetrans;
    } info{};
    DWORD version = 0;
    DWORD got = 0;
    if (::WSAIoctl(socket, kTcpInfo, &version, sizeof version, &info, sizeof info, &got, nullptr, nullptr) != 0 ||
        got < sizeof info) {
        return std::nullopt;
    }
    return info.BytesInFlight;
}

}  // namespace

std::optional<SocketAddress> numeric_address(IpFamily family, std::string_view host, std::uint16_t port) {
    SocketAddress address;
    address.family = family;
    address.port = port;
    // inet_pton reads a C string: "127.0.0.1\0junk" would name 127.0.0.1.
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    if (winsock_failure() != nullptr) return std::nullopt;
    if (::inet_pton(family == IpFamily::V4 ? AF_INET : AF_INET6, std::string(host).c_str(), address.bytes.data()) !=
        1) {
        return std::nullopt;
    }
    return address;
}

// Non-blocking whatever is asked: wait_ready leaves a socket so on Windows.
Result<LoopbackListening> listen_on_loopback(bool /*nonblocking*/) {
    auto socket = new_socket(AF_INET);
    if (!socket) return std::unexpected(socket.error());
    const SOCKET s = socket_of(*socket);
    // Without it another program could bind the same port with SO_REUSEADDR and take our
    // connections.
    BOOL exclusive = TRUE;
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive) != 0) {
        return std::unexpected(socket_error("cannot bind"));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the system chooses
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(socket_error("cannot bind"));
    }
    int length = sizeof address;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected(socket_error("cannot read the bound port"));
    }
    if (::listen(s, SOMAXCONN) != 0) return std::unexpected(socket_error("cannot listen"));
    return LoopbackListening{std::move(*socket), ::ntohs(address.sin_port)};
}

std::optional<Handle> accept_waiting(const Handle& listening) {
    for (;;) {
        const SOCKET accepted = ::accept(socket_of(listening), nullptr, nullptr);
        if (accepted == INVALID_SOCKET) {
            const int error = ::WSAGetLastError();
            // A connection reset before it was taken: the next one may be fine.
            if (error == WSAEINTR || error == WSAECONNRESET) continue;
            return std::nullopt;
        }
        Handle connection = Handle::of_socket(reinterpret_cast<NativeHandle>(accepted));
        // An accepted socket takes the listener's properties; set anyway, as every socket here.
        u_long on = 1;
        (void)::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
        if (::ioctlsocket(accepted, FIONBIO, &on) != 0) return std::nullopt;
        return connection;
    }
}

Result<Handle> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout) {
    const auto [storage, length] = system_address(address);
    auto socket = new_socket(storage.ss_family);
    if (!socket) return std::unexpected(socket.error());
    const SOCKET s = socket_of(*socket);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return std::move(*socket);
    if (const int error = ::WSAGetLastError(); error != WSAEWOULDBLOCK) {
        return std::unexpected(error_of("cannot connect", error));
    }
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
    const int ready = poll_one_until(s, POLLWRNORM, deadline);
    if (ready < 0) return std::unexpected(socket_error("cannot connect"));
    // Windows before 10 2004 lets WSAPoll miss a refused attempt until the deadline: the
    // pending error is looked at either way.
    if (const int error = pending_error(s); error != 0) return std::unexpected(error_of("cannot connect", error));
    if (ready == 0) return std::unexpected(error_of("cannot connect", WSAETIMEDOUT));
    return std::move(*socket);
}

Result<SocketAddress> peer_address(const Handle& connection) {
    return end_of(connection, ::getpeername, "cannot name the peer");
}

Result<SocketAddress> local_address(const Handle& connection) {
    return end_of(connection, ::getsockname, "cannot name our end");
}

// The More hint has no Winsock counterpart: bytes go out as they come.
Result<void> send_all(const Handle& connection, std::string_view bytes, More /*more*/,
                      std::chrono::milliseconds stall_limit) {
    const SOCKET s = socket_of(connection);
    while (!bytes.empty()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
        const int written = ::send(s, bytes.data(), chunk, 0);
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error != WSAEWOULDBLOCK) return std::unexpected(error_of("cannot write message", error));
        // A reset or a closed peer also ends the poll; the next send then names the error.
        const int ready = poll_one_until(s, POLLWRNORM, Clock::now() + stall_limit);
        if (ready < 0) return std::unexpected(socket_error("cannot write message"));
        if (ready == 0) {
            return std::unexpected(Error{Fail::Other,
                                         "cannot write message: the receiver took nothing for " +
                                             std::to_string(stall_limit.count()) + " ms",
                                         WSAETIMEDOUT});
        }
    }
    return {};
}

Received receive_now(const Handle& connection, std::span<char> buffer) {
    for (;;) {
        const int most = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
        const int got = ::recv(socket_of(connection), buffer.data(), most, 0);
        if (got > 0) return {Got::Data, static_cast<std::size_t>(got)};
        if (got == 0) return {ended_by_reset(socket_of(connection)) ? Got::Failed : Got::End};
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        return {error == WSAEWOULDBLOCK ? Got::Nothing : Got::Failed};
    }
}

// A peer that closes cleanly has read everything: with our bytes unread its close would have
// been a reset. Where the system tells how much it has not had acknowledged (SIO_TCP_INFO),
// the wait goes on until that is nothing, as on Linux; where it cannot (Wine), the clean close
// alone counts.
Result<void> await_receipt(const Handle& connection, std::chrono::milliseconds timeout) {
    const SOCKET s = socket_of(connection);
    if (::shutdown(s, SD_SEND) != 0) return std::unexpected(socket_error("cannot end message"));
    const auto deadline = Clock::now() + timeout;
    bool peer_closed = false;
    for (;;) {
        if (const int error = pending_error(s); error != 0) {
            return std::unexpected(error_of("message not received", error));
        }
        if (peer_closed) {
            // A reset after the peer's end of stream: our bytes reached a socket no longer read.
            if (ended_by_reset(s)) return std::unexpected(error_of("message not received", WSAECONNRESET));
            const auto left = unacknowledged(s);
            if (!left || *left == 0) return {};
        }
        if (Clock::now() >= deadline) {
            // Bytes acknowledged may still sit unread in a frozen agent's socket, where
            // nothing guarantees they are ever read: only the close counts.
            return std::unexpected(Error{Fail::Other,
                                         peer_closed ? "message not received: no acknowledgement in time"
                                                     : "message not received: the receiver did not close the "
                                                       "connection in time",
                                         WSAETIMEDOUT});
        }
        if (peer_closed) {
            // Acknowledgements arrive without waking a poll on a closed stream.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        const int ready = poll_one_until(s, POLLRDNORM, deadline);
        if (ready < 0) return std::unexpected(socket_error("message not received"));
        if (ready == 0) continue;
        // Nothing is expected back; whatever the peer sends is read only to reach its close.
        std::array<char, 512> ignored;
        const int got = ::recv(s, ignored.data(), static_cast<int>(ignored.size()), 0);
        if (got == 0 && ended_by_reset(s)) return std::unexpected(error_of("message not received", WSAECONNRESET));
        if (got == 0) peer_closed = true;
        if (got < 0) {
            const int error = ::WSAGetLastError();
            if (error != WSAEWOULDBLOCK && error != WSAEINTR) return std::unexpected(error_of("message not received", error));
        }
    }
}

// Lingering on with a time of zero makes closesocket send a reset and drop whatever is still
// queued, instead of the system going on trying to hand the rest over.
bool set_reset_on_close(const Handle& connection, bool on) {
    linger value{};
    value.l_onoff = on ? 1 : 0;
    value.l_linger = 0;
    return ::setsockopt(socket_of(connection), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value),
                        sizeof value) == 0;
}

bool resets_on_close(const Handle& connection) {
    linger value{};
    int length = sizeof value;
    return ::getsockopt(socket_of(connection), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&value), &length) ==
               0 &&
           value.l_onoff != 0 && value.l_linger == 0;
}

void abort_connection(const Handle& connection) {
    // Best effort: without it the close is an ordinary one, and a late reader gets a duplicate.
    (void)set_reset_on_close(connection, true);
}

}  // namespace platform
