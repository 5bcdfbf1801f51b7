#pragma once
// Sockets as the tests need them beside the senders of the tool: a connection to a listener,
// raw records (prefixes the sender would refuse), bytes offered in pieces, and a child process
// acting as another user.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/handle.hpp"
#include "support/child_process.hpp"

namespace testing_support {

// The user a test acts as when it needs one that is not the current user.
inline constexpr uid_t kNobody = 65534;

// A connection to "host:port" made as the senders make it (2 s to connect); after a test
// failure, an invalid Fd when it cannot be made.
platform::Handle connect_to(const std::string& address);
// A connection to 127.0.0.1:port.
platform::Handle connect_to(std::uint16_t port);

// The four big-endian bytes of a length prefix, for any length, even one no sender would write.
std::string raw_length_prefix(std::uint32_t length);
// The record a sender writes for `framed`: its length prefix, then the text.
std::string record_of(std::string_view framed);

// Sends `bytes` in `pieces` equal parts (the last one takes the rest) with `gap` between them,
// stopping at the first failure, as a receiver resetting the connection causes. True when
// every byte went out.
bool send_in_pieces(const platform::Handle& connection, std::string_view bytes, std::size_t pieces = 1,
                    std::chrono::milliseconds gap = std::chrono::milliseconds(0));

// Offers `bytes` on a connection of their own to `address`: true when the receiver took them,
// that is, closed cleanly once they were stored (waiting no longer than `receipt_limit`).
bool offer(const std::string& address, std::string_view bytes, std::size_t pieces = 1,
           std::chrono::milliseconds gap = std::chrono::milliseconds(0),
           std::chrono::seconds receipt_limit = std::chrono::seconds(10));

// Runs `body` in a forked child that has become user and group `uid` first; the child exits
// with body's result, or 2 when it could not change users. REQUIRES: root.
Forked as_user(uid_t uid, const std::function<int()>& body);

}  // namespace testing_support
