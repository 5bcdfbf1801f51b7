#pragma once
// Who is at the other end of a local TCP connection: the user id that owns the peer's socket,
// asked of the kernel's socket diagnostics (NETLINK_SOCK_DIAG), with /proc/net/tcp and tcp6 as
// the fallback. A socket that no longer has an owner (one in TIME_WAIT) gives no answer.

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace inbox {

// The owner of the socket at the far end of the connected socket `connection`; nullopt when
// neither source knows it.
std::optional<uid_t> peer_owner(int connection);

// The two sources on their own. `peer` and `local` are the connection's two ends as
// getpeername and getsockname give them, of one family (AF_INET or AF_INET6).
std::optional<uid_t> peer_owner_from_sock_diag(const sockaddr_storage& peer,
                                               const sockaddr_storage& local);
std::optional<uid_t> peer_owner_from_proc(const sockaddr_storage& peer,
                                          const sockaddr_storage& local);

}  // namespace inbox
