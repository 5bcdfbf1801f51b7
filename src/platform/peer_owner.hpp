#pragma once
// Who is at the other end of a local TCP connection: the user that owns the peer's socket. A
// socket that no longer has an owner (one in TIME_WAIT) gives no answer.

#include <optional>

#include "platform/handle.hpp"
#include "platform/socket.hpp"
#include "platform/user.hpp"

namespace platform {

// The owner of the socket at the far end of the connected socket `connection`; nullopt when
// the system cannot tell. Does not wait beyond a bounded question to the system. Any thread.
std::optional<UserId> peer_owner(const Handle& connection);

#ifndef _WIN32
// The two sources on their own: the kernel's socket diagnostics and the /proc/net table.
// `peer` and `local` are the connection's two ends (peer_address, local_address), of one
// family. Any thread.
std::optional<UserId> peer_owner_from_sock_diag(const SocketAddress& peer, const SocketAddress& local);
std::optional<UserId> peer_owner_from_proc(const SocketAddress& peer, const SocketAddress& local);
#endif

}  // namespace platform
