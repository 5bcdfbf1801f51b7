#pragma once
// Linux's table of TCP connections as /proc/net/tcp and tcp6 print it, read as text: the
// owner of a connection's end by its exact four-tuple. Linux reads it as a fallback; Wine,
// whose own table names no owner, reads the Linux one beneath it. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/socket.hpp"

namespace platform::detail {

// The user id on the line of the socket whose local end is `peer` and remote end `local` (the
// peer's own view of the connection); nullopt when there is none, or it is in TIME_WAIT (whose
// uid 0 means no owner, never root). `table` is the whole file of `peer`'s family.
std::optional<std::uint32_t> owner_in_proc_table(std::string_view table, const SocketAddress& peer,
                                                 const SocketAddress& local);

}  // namespace platform::detail
