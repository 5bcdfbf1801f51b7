#include "platform/peer_owner.hpp"

// The owner is asked of the kernel's socket diagnostics (NETLINK_SOCK_DIAG), with /proc/net/tcp
// and tcp6 as the fallback. The peer's socket is found by its exact four-tuple. Seen from the peer, its local end is our
// remote one: the diagnostics request names the peer's address as the source and ours as the
// destination, and in /proc/net/tcp the peer's line has them in that order too. A socket in
// TIME_WAIT is reported with uid 0 because it has no owner any more; taking that 0 at its
// word would let any user pass as root, so such a line counts as unknown.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/handle.hpp"
#include "platform/proc_net_tcp.hpp"

namespace platform {
namespace {

constexpr unsigned kTimeWait = TCP_TIME_WAIT;

struct End {
    int family = AF_UNSPEC;
    std::array<std::uint32_t, 4> address{};  // as the bytes lie in memory (network order)
    std::uint16_t port = 0;                  // host order
};

End end_of(const SocketAddress& address) {
    End end;
    end.family = address.family == IpFamily::V4 ? AF_INET : AF_INET6;
    std::memcpy(end.address.data(), address.bytes.data(), address.family == IpFamily::V4 ? 4 : 16);
    end.port = address.port;
    return end;
}

std::size_t address_words(int family) { return family == AF_INET ? 1 : 4; }

bool same_end(const End& a, const End& b) {
    const std::size_t words = address_words(a.family);
    return a.port == b.port && std::equal(a.address.begin(), a.address.begin() + words, b.address.begin());
}

}  // namespace

std::optional<UserId> peer_owner_from_sock_diag(const SocketAddress& peer, const SocketAddress& local) {
    const auto far = end_of(peer);
    const auto near = end_of(local);
    if (far.family != near.family) return std::nullopt;

    platform::Handle diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (!diag.valid()) return std::nullopt;
    // The kernel answers at once; the bound only guards against an answer that never comes.
    const timeval bound{.tv_sec = 1, .tv_usec = 0};
    (void)::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);  // unbounded is still correct

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(far.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(far.port);
    message.request.id.idiag_dport = htons(near.port);
    std::memcpy(message.request.id.idiag_src, far.address.data(), sizeof message.request.id.idiag_src);
    std::memcpy(message.request.id.idiag_dst, near.address.data(), sizeof message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) std::array<char, 8192> answer;
    ssize_t got = -1;
    do {
        got = ::recv(diag.get(), answer.data(), answer.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;

    auto remaining = static_cast<int>(got);  // NLMSG_OK compares with an int
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error: not found
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (found->idiag_state == kTimeWait) return std::nullopt;
        // The lookup is exact, but the answer is checked all the same: a uid is only as good as
        // the socket it belongs to.
        End src{far.family, {}, ntohs(found->id.idiag_sport)};
        End dst{far.family, {}, ntohs(found->id.idiag_dport)};
        std::memcpy(src.address.data(), found->id.idiag_src, sizeof found->id.idiag_src);
        std::memcpy(dst.address.data(), found->id.idiag_dst, sizeof found->id.idiag_dst);
        if (!same_end(src, far) || !same_end(dst, near)) return std::nullopt;
        return static_cast<UserId>(found->idiag_uid);
    }
    return std::nullopt;
}

std::optional<UserId> peer_owner_from_proc(const SocketAddress& peer, const SocketAddress& local) {
    if (peer.family != local.family) return std::nullopt;
    const auto table = platform::read_regular_file(peer.family == IpFamily::V4 ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!table) return std::nullopt;
    return detail::owner_in_proc_table(*table, peer, local);
}

std::optional<UserId> peer_owner(const Handle& connection) {
    const auto peer = peer_address(connection);
    const auto local = local_address(connection);
    if (!peer || !local) return std::nullopt;
    if (auto owner = peer_owner_from_sock_diag(*peer, *local)) return owner;
    return peer_owner_from_proc(*peer, *local);
}

}  // namespace platform
