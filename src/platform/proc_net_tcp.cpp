/*
 * Looks up the user id of one end of a TCP connection in the text of a kernel table. Both socket
 * addresses are first brought into the form the table's hex columns parse to; the text is then
 * walked line by line, each split into fields, its two ends parsed and compared as numbers. The
 * first line matching both ends settles the answer, and lines that do not parse are passed over.
 */
#include "platform/proc_net_tcp.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

namespace platform::detail {
namespace {

// TCP_TIME_WAIT, as the table prints a state.
constexpr unsigned kTimeWait = 6;

struct End {
    std::array<std::uint32_t, 4> address{};  // as the bytes lie in memory (network order)
    std::uint16_t port = 0;                  // host order
};

// Also the number of words compared: for V4 the other three stay zero and are never looked at.
std::size_t address_words(IpFamily family) { return family == IpFamily::V4 ? 1 : 4; }

End end_of(const SocketAddress& address) {
    End end;
    std::memcpy(end.address.data(), address.bytes.data(), address_words(address.family) * 4);
    end.port = address.port;
    return end;
}

// "0100007F:1F90": the address words as the table prints them (each the 32-bit word in host
// order, in hex) and the port in hex.
bool parse_end(std::string_view text, IpFamily family, End& end) {
    const std::size_t colon = text.find(':');
    const std::size_t words = address_words(family);
    // Bounds the reads below: the colon must stand at 8 for V4 or 32 for V6, and a missing one
    // (npos) fails too.
    if (colon != words * 8) return false;
    for (std::size_t i = 0; i < words; ++i) {
        const char* first = text.data() + i * 8;
        auto [ptr, error] = std::from_chars(first, first + 8, end.address[i], 16);
        if (error != std::errc{} || ptr != first + 8) return false;
    }
    const std::string_view port = text.substr(colon + 1);
    // The port is printed as a plain number, so no byte swap: 1F90 is 8080. An empty port or one
    // above FFFF fails.
    auto [ptr, error] = std::from_chars(port.data(), port.data() + port.size(), end.port, 16);
    return error == std::errc{} && ptr == port.data() + port.size();
}

bool same_end(const End& a, const End& b, IpFamily family) {
    const std::size_t words = address_words(family);
    return a.port == b.port && std::equal(a.address.begin(), a.address.begin() + words, b.address.begin());
}

// The fields are views into the line, valid only as long as the table's text.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find(' '), line.size());
        fields.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return fields;
}

}  // namespace

std::optional<std::uint32_t> owner_in_proc_table(std::string_view table, const SocketAddress& peer,
                                                 const SocketAddress& local) {
    if (peer.family != local.family) return std::nullopt;
    const End far = end_of(peer);
    const End near = end_of(local);
    std::string_view rest = table;
    bool header = true;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        // A last line without a newline leaves the rest empty, which ends the loop.
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (std::exchange(header, false)) continue;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
        const auto fields = fields_of(line);
        // The uid is field 7, counted from 0, as tx:rx and tr:when are one field each.
        if (fields.size() < 8) continue;
        End src;
        End dst;
        if (!parse_end(fields[1], peer.family, src) || !parse_end(fields[2], peer.family, dst)) continue;
        // The line wanted is the peer's own, so its local address is compared with the peer.
        if (!same_end(src, far, peer.family) || !same_end(dst, near, peer.family)) continue;
        unsigned state = 0;
        std::uint32_t uid = 0;
        auto [state_end, state_error] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), state, 16);
        auto [uid_end, uid_error] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        if (state_error != std::errc{} || uid_error != std::errc{} || state == kTimeWait) return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

}  // namespace platform::detail
