#pragma once
// Addresses of the agents' listeners as the registry holds them: read back, checked to stay on
// this machine, and written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.hpp"

namespace common {

// A numeric IPv4 "a.b.c.d:port" or IPv6 "[addr]:port"; never looks a name up.
std::optional<platform::SocketAddress> parse_socket_address(std::string_view text);

// True for an address on this machine's loopback: 127.0.0.0/8, ::1 and ::ffff:127.x.x.x.
bool is_loopback(const platform::SocketAddress& address);

// "127.0.0.1:<port>": the address text of a loopback listener, as the registry holds it.
std::string loopback_address(std::uint16_t port);

}  // namespace common
