#include "platform/peer_owner.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/handle.hpp"
#include "platform/files.hpp"
#include "platform/socket.hpp"
#include "platform/user.hpp"
#include "platform/wait.hpp"
#ifndef _WIN32
#include "support/sockets.hpp"
#include "support/spawned_process.hpp"
#endif

namespace {

#ifdef _WIN32
platform::Handle connect_to(std::uint16_t port) {
    auto connected = platform::connect_with_timeout(
        *platform::numeric_address(platform::IpFamily::V4, "127.0.0.1", port), std::chrono::seconds(2));
    EXPECT_TRUE(connected) << connected.error().text;
    return connected ? std::move(*connected) : platform::Handle();
}
#else
using testing_support::connect_to;
#endif

// The addresses are copies, so they still name the connection after the accepted handle is closed.
// Both are as the accepted end sees them: peer is the client's own address.
struct Connection {
    platform::Handle accepted;
    platform::SocketAddress peer{};
    platform::SocketAddress local{};
};

// A listening socket on 127.0.0.1 and its port.
platform::Handle listen_on_loopback(std::uint16_t& port) {
    auto listening = platform::listen_on_loopback(/*nonblocking=*/true);
    EXPECT_TRUE(listening) << listening.error().text;
    if (!listening) return platform::Handle();
    port = listening->port;
    return std::move(listening->socket);
}

// The listening socket does not block, so the wait comes first. A failed step is recorded and
// leaves its member at the default, as a function that returns a value cannot use ASSERT.
Connection accept_from(const platform::Handle& listening) {
    Connection connection;
    const auto waiting = platform::wait_ready({&listening}, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(waiting && (*waiting)[0]);
    auto accepted = platform::accept_waiting(listening);
    EXPECT_TRUE(accepted);
    if (accepted) connection.accepted = std::move(*accepted);
    const auto peer = platform::peer_address(connection.accepted);
    const auto local = platform::local_address(connection.accepted);
    EXPECT_TRUE(peer && local);
    if (peer) connection.peer = *peer;
    if (local) connection.local = *local;
    return connection;
}

#ifdef _WIN32
TEST(PeerOwner, TheOwnerOfALoopbackPeerIsOurUser) {
    const platform::UserId us = platform::current_user();
    EXPECT_TRUE(us.starts_with("S-1-")) << us;
    EXPECT_EQ(platform::current_user(), us);
    std::uint16_t port = 0;
    const platform::Handle listening = listen_on_loopback(port);
    const platform::Handle client = connect_to(port);
    const Connection connection = accept_from(listening);
    // Windows names the owning process, whose token's user is ours. Wine's table names process
    // 0 for every socket: the owner is then read from the Linux table beneath it, whose Unix
    // user is the one Wine runs us as.
    EXPECT_EQ(platform::peer_owner(connection.accepted), us);
}
#else
// The peer goes first because the client's socket is the one looked up, and there the client is
// the local end. Swapped, the pair would describe our accepted socket.
void expect_owner(const Connection& c, std::optional<platform::UserId> owner, const char* what) {
    EXPECT_EQ(platform::peer_owner_from_sock_diag(c.peer, c.local), owner) << what << ", socket diagnostics";
    EXPECT_EQ(platform::peer_owner_from_proc(c.peer, c.local), owner) << what << ", /proc/net/tcp";
}

TEST(PeerOwner, BothSourcesNameTheOwnerOfALoopbackPeer) {
    std::uint16_t port = 0;
    const platform::Handle listening = listen_on_loopback(port);
    const platform::Handle client = connect_to(port);
    Connection connection = accept_from(listening);
    expect_owner(connection, platform::current_user(), "own peer");
    EXPECT_EQ(platform::peer_owner(connection.accepted), platform::current_user());

    // A four-tuple that no socket has.
    Connection nobody = std::move(connection);
    // With a listener on 8080 and a client on 50000, the pair 50000 to 8080 becomes 8080 to 8080,
    // which neither end of the connection has.
    nobody.peer.port = port;
    expect_owner(nobody, std::nullopt, "no such socket");
}

TEST(PeerOwner, PeerOfAnotherUserIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    std::uint16_t port = 0;
    const platform::Handle listening = listen_on_loopback(port);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    platform::Handle hold_read{ends[0]};
    platform::Handle hold_write{ends[1]};
    testing_support::Forked other = testing_support::as_user(testing_support::kNobody, [&] {
        // The child drops its copy of the write end, or its own read below would never see the end
        // of the pipe.
        hold_write.reset();
        const platform::Handle client = connect_to(port);
        char byte;
        (void)::read(hold_read.get(), &byte, 1);  // keeps the socket until the parent is done
        return 0;
    });
    ASSERT_TRUE(other.started());
    hold_read.reset();
    const Connection connection = accept_from(listening);
    expect_owner(connection, testing_support::kNobody, "peer of uid nobody");
    // This closes the last write end: the child's read returns, its client closes and it exits
    // with 0.
    hold_write.reset();
    EXPECT_EQ(other.finish(std::chrono::seconds(30)), 0);
}

// "0100007F:1F90" for 127.0.0.1 port 8080, as /proc/net/tcp writes an end.
std::string proc_end(const platform::SocketAddress& end) {
    std::uint32_t raw = 0;
    // The address bytes 7F 00 00 01, copied as they lie in memory, read as 0x0100007F on a
    // little-endian machine, while the port is printed as a plain number.
    std::memcpy(&raw, end.bytes.data(), sizeof raw);
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", raw, end.port);
    return text;
}

// A socket in TIME_WAIT is listed with uid 0; it must count as unknown, not as root.
TEST(PeerOwner, SocketInTimeWaitHasNoOwner) {
    std::uint16_t port = 0;
    const platform::Handle listening = listen_on_loopback(port);
    platform::Handle client = connect_to(port);
    Connection connection = accept_from(listening);
    client.reset();  // the side that closes first ends in TIME_WAIT
    // Our end must close too: its FIN takes the client from FIN_WAIT2 to TIME_WAIT.
    connection.accepted.reset();
    // The client's row has its own address first, and 06 is the state TIME_WAIT.
    const std::string line_start = " " + proc_end(connection.peer) + " " + proc_end(connection.local) + " 06 ";
    ASSERT_TRUE(testing_support::eventually([&] {
        return platform::read_regular_file("/proc/net/tcp").value_or("").find(line_start) != std::string::npos;
    })) << line_start;
    expect_owner(connection, std::nullopt, "TIME_WAIT");
}
#endif

}  // namespace
