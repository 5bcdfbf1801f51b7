// Registry addresses are written by agents and may hold anything. An accepted text must name
// exactly the address it was read as: printing that address back with inet_ntop and parsing
// the print must give the same family, address and port, and the text itself must have the
// shape it was read in.

#include <arpa/inet.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/loopback.hpp"
#include "fuzz_check.hpp"

namespace {

struct Endpoint {
    int family = AF_UNSPEC;
    std::string host;  // inet_ntop's form
    std::uint16_t port = 0;
    unsigned char bytes[16] = {};
};

Endpoint describe(const platform::SocketAddress& address) {
    Endpoint endpoint;
    endpoint.family = address.family == platform::IpFamily::V4 ? AF_INET : AF_INET6;
    char host[INET6_ADDRSTRLEN] = {};
    FUZZ_REQUIRE(inet_ntop(endpoint.family, address.bytes.data(), host, sizeof host) != nullptr);
    endpoint.port = address.port;
    std::memcpy(endpoint.bytes, address.bytes.data(), address.family == platform::IpFamily::V4 ? 4 : 16);
    endpoint.host = host;
    return endpoint;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto address = common::parse_socket_address(text);
    if (!address) return 0;
    const Endpoint parsed = describe(*address);

    // The text's own shape: no byte the C string functions would stop at, a decimal port
    // after the last colon, brackets exactly for IPv6, and IPv4 only in its one dotted form.
    FUZZ_REQUIRE(text.find('\0') == std::string_view::npos);
    const std::size_t colon = text.rfind(':');
    FUZZ_REQUIRE(colon != std::string_view::npos);
    const std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    FUZZ_REQUIRE(error == std::errc{} && end == port_text.data() + port_text.size());
    FUZZ_REQUIRE(port == parsed.port);
    const std::string_view host = text.substr(0, colon);
    const bool bracketed = host.starts_with('[') && host.ends_with(']');
    FUZZ_REQUIRE(bracketed == (parsed.family == AF_INET6));
    if (parsed.family == AF_INET) FUZZ_REQUIRE(host == parsed.host);

    const std::string printed = parsed.family == AF_INET6
                                    ? "[" + parsed.host + "]:" + std::to_string(parsed.port)
                                    : parsed.host + ":" + std::to_string(parsed.port);
    const auto again = common::parse_socket_address(printed);
    FUZZ_REQUIRE(again.has_value());
    const Endpoint round = describe(*again);
    FUZZ_REQUIRE(round.family == parsed.family);
    FUZZ_REQUIRE(round.port == parsed.port);
    FUZZ_REQUIRE(std::memcmp(round.bytes, parsed.bytes, sizeof round.bytes) == 0);
    FUZZ_REQUIRE(round.host == parsed.host);
    return 0;
}
