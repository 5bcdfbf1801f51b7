// Loopback sockets and the waits on them, through the floor's interface alone.

#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/peer_owner.hpp"
#include "platform/user.hpp"
#include "platform/wait.hpp"
#include "platform/wake.hpp"
#include "support/wine.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::under_wine;

// A client connection and the server's end of it, both through the floor.
struct Pair {
    // Kept beside the two ends so a test can compare the server end's port with the one listened
    // on.
    platform::LoopbackListening listening;
    platform::Handle client;
    platform::Handle server;
};

// Both ends are made on one thread: listen, connect, wait, accept. Failures are recorded with
// EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value; the
// caller must check for nullopt before using the pair.
std::optional<Pair> connected_pair() {
    auto listening = platform::listen_on_loopback(/*nonblocking=*/true);
    EXPECT_TRUE(listening) << listening.error().text;
    if (!listening) return std::nullopt;
    const auto address = platform::numeric_address(platform::IpFamily::V4, "127.0.0.1", listening->port);
    // This can finish before anything accepts, because the system completes a TCP handshake on
    // behalf of a listening socket.
    auto client = platform::connect_with_timeout(*address, 2s);
    EXPECT_TRUE(client) << client.error().text;
    if (!client) return std::nullopt;
    // The listener does not block, so accepting before the connection is pending would find
    // nothing. Results are indexed by position in the list, so the listener is at 0.
    const auto ready = platform::wait_ready({&listening->socket}, Clock::now() + 5s);
    EXPECT_TRUE(ready && (*ready)[0]);
    auto server = platform::accept_waiting(listening->socket);
    EXPECT_TRUE(server);
    if (!server) return std::nullopt;
    return Pair{std::move(*listening), std::move(*client), std::move(*server)};
}

// Everything the connection carries until its end, a failure, or the deadline.
std::pair<std::string, platform::Got> read_to_end(const platform::Handle& connection) {
    std::string bytes;
    std::array<char, 4096> buffer;
    // One deadline covers the whole read and is not renewed by arriving data, so a slow trickle
    // still stops after 5 seconds.
    const auto deadline = Clock::now() + 5s;
    for (;;) {
        const auto ready = platform::wait_ready({&connection}, deadline);
        // A failed wait and a passed deadline both give Nothing, along with whatever bytes had
        // come by then.
        if (!ready || ready->none()) return {bytes, platform::Got::Nothing};
        const platform::Received got = platform::receive_now(connection, buffer);
        if (got.got == platform::Got::Data) bytes.append(buffer.data(), got.size);
        // End and Failed are kept apart so a caller can tell an orderly close from a reset. Data,
        // or a ready socket that then had nothing, goes round to wait again.
        if (got.got == platform::Got::End || got.got == platform::Got::Failed) return {bytes, got.got};
    }
}

TEST(PlatformSocket, NumericAddressesOnlyAreRead) {
    const struct {
        platform::IpFamily family;
        // A std::string rather than a C string, so the case built with length 10 keeps its final
        // NUL: nine characters of address plus one that must cause refusal.
        std::string host;
        std::vector<std::uint8_t> bytes;  // empty: refused
    } cases[] = {
        {platform::IpFamily::V4, "127.0.0.1", {127, 0, 0, 1}},
        {platform::IpFamily::V4, "10.1.2.3", {10, 1, 2, 3}},
        {platform::IpFamily::V6, "::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {platform::IpFamily::V6, "::ffff:127.0.0.2", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2}},
        {platform::IpFamily::V4, "::1", {}},
        {platform::IpFamily::V6, "127.0.0.1", {}},
        {platform::IpFamily::V4, "localhost", {}},
        {platform::IpFamily::V4, "127.1", {}},
        {platform::IpFamily::V4, std::string("127.0.0.1\0", 10), {}},
        {platform::IpFamily::V4, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("host \"" + c.host + "\"");
        const auto address = platform::numeric_address(c.family, c.host, 80);
        ASSERT_EQ(address.has_value(), !c.bytes.empty());
        if (!address) continue;
        EXPECT_EQ(address->family, c.family);
        EXPECT_EQ(address->port, 80);
        // Compares as many bytes as the case lists, 4 for V4 and 16 for V6; anything the address
        // holds after them is not checked.
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), address->bytes.begin()));
    }
}

TEST(PlatformSocket, ConnectionCarriesBytesAndNamesItsEnds) {
    auto pair = connected_pair();
    ASSERT_TRUE(pair);
    const auto client_end = platform::local_address(pair->client);
    const auto server_sees = platform::peer_address(pair->server);
    const auto server_end = platform::local_address(pair->server);
    ASSERT_TRUE(client_end && server_sees && server_end);
    // The client's port was not chosen here, so the two ends are checked against each other.
    EXPECT_EQ(server_sees->port, client_end->port);
    EXPECT_EQ(server_end->port, pair->listening.port);
    // Under Wine, whose own table names no owner, the Linux table beneath it does.
    EXPECT_EQ(platform::peer_owner(pair->server), platform::current_user());

    // Nothing has arrived yet: a look finds nothing, and a wait ends at its deadline.
    std::array<char, 16> buffer;
    EXPECT_EQ(platform::receive_now(pair->server, buffer).got, platform::Got::Nothing);
    const auto idle = platform::wait_ready({&pair->server}, Clock::now() + 20ms);
    ASSERT_TRUE(idle);
    EXPECT_TRUE(idle->none());

    const std::string text(300'000, 'x');  // more than one socket buffer's worth
    std::pair<std::string, platform::Got> received;
    {
        // The reading must go on during the sends: with nobody taking bytes, the buffers would
        // fill and send_all would stall. The thread writes received, which is looked at only after
        // the join.
        std::thread reader([&] { received = read_to_end(pair->server); });
        EXPECT_TRUE(platform::send_all(pair->client, text, platform::More::Yes, 2s));
        EXPECT_TRUE(platform::send_all(pair->client, "!", platform::More::No, 2s));
        // Closing the client is what lets read_to_end reach End. It must come before the join, or
        // the reader would wait out its deadline and return Nothing.
        pair->client.reset();
        reader.join();
    }
    EXPECT_EQ(received.second, platform::Got::End);
    // Compared inside EXPECT_TRUE, so a mismatch does not print 300,001 characters.
    EXPECT_TRUE(received.first == text + "!");
}

TEST(PlatformSocket, RefusedAndStalledPeersAreErrorsWithinTheirTime) {
    // A port nobody listens on any more: the listener is closed before the attempt.
    std::uint16_t closed_port = 0;
    {
        auto listening = platform::listen_on_loopback(false);
        ASSERT_TRUE(listening);
        // Copied out because the listener is gone when this scope ends.
        closed_port = listening->port;
    }
    const auto address = platform::numeric_address(platform::IpFamily::V4, "127.0.0.1", closed_port);
    const auto refused = platform::connect_with_timeout(*address, 2s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("cannot connect: ")) << refused.error().text;

    // A peer that takes nothing: the writer gives up after the stall limit.
    auto pair = connected_pair();
    ASSERT_TRUE(pair);
    // 16 << 20 is 16,777,216 bytes, meant to be more than the buffers between the ends take in
    // while pair->server is never read.
    const auto stalled = platform::send_all(pair->client, std::string(16 << 20, 'x'), platform::More::No, 100ms);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().text, "cannot write message: the receiver took nothing for 100 ms");
}

TEST(PlatformSocket, ReceiptCountsOnlyAPeerThatReadAndClosed) {
    enum class Peer { ReadsAndCloses, ClosesUnread, HoldsOpen };
    const struct {
        const char* name;
        Peer peer;
        std::optional<std::string> error;  // how the error starts; nullopt: received
    } cases[] = {
        {"reads and closes", Peer::ReadsAndCloses, std::nullopt},
        // The reset may come before our end of stream goes out, or after: any error will do.
        {"closes unread", Peer::ClosesUnread, ""},
        {"holds open", Peer::HoldsOpen,
         "message not received: the receiver did not close the connection in time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = connected_pair();
        ASSERT_TRUE(pair);
        // Sent before the cases part ways, so all three peers have the same record to read, leave
        // unread or ignore.
        ASSERT_TRUE(platform::send_all(pair->client, "a record", platform::More::No, 2s));
        std::thread peer;
        if (c.peer == Peer::ReadsAndCloses) {
            // Needs its own thread: read_to_end returns only once the client's side has ended,
            // which happens while await_receipt runs below.
            peer = std::thread([&] {
                EXPECT_EQ(read_to_end(pair->server).first, "a record");
                pair->server.reset();
            });
        } else if (c.peer == Peer::ClosesUnread) {
            // Unread bytes make the close a reset, whatever the setting.
            const auto arrived = platform::wait_ready({&pair->server}, Clock::now() + 5s);
            // The record must have arrived before the close, so that there are unread bytes for it
            // to discard.
            ASSERT_TRUE(arrived && (*arrived)[0]);
            pair->server.reset();
        }
        // The peer that holds open uses up the whole limit, so it gets a short one; the others
        // finish as soon as the peer closes.
        const auto receipt = platform::await_receipt(pair->client, c.peer == Peer::HoldsOpen ? 100ms : 5s);
        // Joined before the checks, since a failing ASSERT returns from the test and destroying a
        // joinable thread ends the process.
        if (peer.joinable()) peer.join();
        if (!c.error) {
            EXPECT_TRUE(receipt) << receipt.error().text;
            continue;
        }
        ASSERT_FALSE(receipt);
        EXPECT_TRUE(receipt.error().text.starts_with(*c.error)) << receipt.error().text;
    }
}

TEST(PlatformSocket, ResetOnCloseIsWhatThePeerSees) {
    const struct {
        bool reset;
        platform::Got peer_sees;
    } cases[] = {{true, platform::Got::Failed}, {false, platform::Got::End}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reset ? "reset" : "clean");
        auto pair = connected_pair();
        ASSERT_TRUE(pair);
        // Armed and disarmed again, as a listener does with a record it stored.
        ASSERT_TRUE(platform::set_reset_on_close(pair->server, true));
        // The later call wins: in the second case it undoes the arming just above, and the close
        // must then look orderly to the client.
        ASSERT_TRUE(platform::set_reset_on_close(pair->server, c.reset));
        EXPECT_EQ(platform::resets_on_close(pair->server), c.reset);
        pair->server.reset();
        // The server sent nothing, so how the stream finishes is the only difference between the
        // cases.
        EXPECT_EQ(read_to_end(pair->client).second, c.peer_sees);
    }
}

TEST(PlatformWake, WokenStaysReadyForEveryWaiter) {
    auto wake = platform::Wake::create();
    ASSERT_TRUE(wake) << wake.error().text;
    // An empty handle may stand in a wait list: it keeps its position and is not reported ready.
    const platform::Handle none;
    const auto before = platform::wait_ready({&none, &wake->handle()}, Clock::now() + 20ms);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->none());

    // The wake may come before or during the wait below; both orders must give the same result,
    // because a wake stays set.
    std::thread waker([&] { wake->wake(); });
    const auto woken = platform::wait_ready({&none, &wake->handle()}, Clock::now() + 5s);
    waker.join();
    ASSERT_TRUE(woken);
    // The text shows the highest position first, so the wake handle at index 1 is the second digit
    // from the right.
    EXPECT_EQ(woken->to_string(), "00000010");
    wake->wake();  // a second wake changes nothing
    // Every handle found ready is named, not only the first.
    for (int waiter = 0; waiter < 2; ++waiter) {
        // The same handle stands at 0 and 2, giving bits 1 and 4, hence 00000101. The second round
        // shows that a wait does not use up the wake.
        const auto again = platform::wait_ready({&wake->handle(), &none, &wake->handle()}, Clock::now() + 1s);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->to_string(), "00000101");
    }
}

}  // namespace
