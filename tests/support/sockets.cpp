#include "support/sockets.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/loopback.hpp"
#include "common/protocol.hpp"
#include "support/loopback_listener.hpp"

namespace testing_support {

platform::Handle connect_to(const std::string& address) {
    const auto parsed = common::parse_socket_address(address);
    EXPECT_TRUE(parsed) << address;
    if (!parsed) return platform::Handle();
    auto connection = platform::connect_with_timeout(*parsed, std::chrono::seconds(2));
    EXPECT_TRUE(connection) << connection.error().text;
    return connection ? std::move(*connection) : platform::Handle();
}

platform::Handle connect_to(std::uint16_t port) {
    return connect_to(loopback_address(port));
}

std::string raw_length_prefix(std::uint32_t length) {
    const std::uint32_t big_endian = htonl(length);
    return std::string(reinterpret_cast<const char*>(&big_endian), sizeof big_endian);
}

std::string record_of(std::string_view framed) {
    const auto prefix = common::length_prefix(framed.size());
    EXPECT_TRUE(prefix) << prefix.error();
    if (!prefix) return std::string();
    return std::string(prefix->begin(), prefix->end()) + std::string(framed);
}

bool send_in_pieces(const platform::Handle& connection, std::string_view bytes, std::size_t pieces,
                    std::chrono::milliseconds gap) {
    const std::size_t size = bytes.size() / pieces;
    for (std::size_t i = 0; i < pieces; ++i) {
        if (i > 0) std::this_thread::sleep_for(gap);
        const std::string_view piece =
            bytes.substr(i * size, i + 1 == pieces ? std::string_view::npos : size);
        if (::send(connection.get(), piece.data(), piece.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(piece.size())) {
            return false;
        }
    }
    return true;
}

bool offer(const std::string& address, std::string_view bytes, std::size_t pieces,
           std::chrono::milliseconds gap, std::chrono::seconds receipt_limit) {
    const platform::Handle connection = connect_to(address);
    if (!connection.valid()) return false;
    send_in_pieces(connection, bytes, pieces, gap);
    return platform::await_receipt(connection, receipt_limit).has_value();
}

Forked as_user(uid_t uid, const std::function<int()>& body) {
    return Forked([&] {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 2;
        return body();
    });
}

}  // namespace testing_support
