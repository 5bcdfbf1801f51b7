/*
 * Reads a numeric host and port into a platform::SocketAddress, tells from the address bytes
 * whether it is loopback, and writes the IPv4 loopback form. Brackets around the host choose IPv6;
 * anything else is tried as IPv4. Text that fails a check gives nullopt.
 */
#include "common/loopback.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace common {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // The limit is the largest 16-bit value, so the cast below loses nothing.
    const auto port = parse_decimal(text, 65535);
    if (!port) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

}  // namespace

std::optional<platform::SocketAddress> parse_socket_address(std::string_view text) {
    // The host is read as a C string below: "127.0.0.1\0junk:80" would name 127.0.0.1.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // An IPv6 host has colons of its own, so the last one splits off the port: "[::1]:80" gives
    // "[::1]" and "80".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) {
        return std::nullopt;
    }
    const std::string_view host = text.substr(0, colon);
    // The size test comes first because front and back need a non-empty host, which ":80" does not
    // give.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return platform::numeric_address(platform::IpFamily::V6, host.substr(1, host.size() - 2), *port);
    }
    return platform::numeric_address(platform::IpFamily::V4, host, *port);
}

bool is_loopback(const platform::SocketAddress& address) {
    const auto& bytes = address.bytes;
    if (address.family == platform::IpFamily::V4) return bytes[0] == 127;
    // ::1
    if (std::all_of(bytes.begin(), bytes.begin() + 15, [](std::uint8_t b) { return b == 0; }) && bytes[15] == 1) {
        return true;
    }
    // The IPv4-mapped form (::ffff:a.b.c.d) reaches the IPv4 address it carries in its last four
    // bytes.
    const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                        bytes[10] == 0xff && bytes[11] == 0xff;
    return mapped && bytes[12] == 127;
}

std::string loopback_address(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace common
