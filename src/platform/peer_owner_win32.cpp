#include "platform/peer_owner.hpp"
#include "platform/detail_win32_user.hpp"

// The system's table of TCP connections names the process that owns each end. The peer's
// socket is the row whose local end is the peer's address and whose remote end is ours; its
// owner is the user of that process's access token. A row in TIME_WAIT has no owner any more,
// and one whose owner is process 0 (Wine gives 0 for every row) tells nothing: both count as
// unknown, never as some user.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.hpp"
#include "platform/proc_net_tcp.hpp"

namespace platform {
namespace {

// The table of one family's connections with their owning processes, or nothing. The table
// may grow between asking its size and reading it: a few tries, then none.
std::vector<unsigned char> connection_table(ULONG family) {
    std::vector<unsigned char> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD result =
            ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                  TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == NO_ERROR && !table.empty()) return table;
        if (result != ERROR_INSUFFICIENT_BUFFER && !(result == NO_ERROR && table.empty())) return {};
        if (size == 0 || size > (64u << 20)) return {};
        table.assign(size + 4096, 0);
        size = static_cast<DWORD>(table.size());
    }
    return {};
}

// The process that owns the peer's end, 0 for none known.
DWORD owning_process(const SocketAddress& peer, const SocketAddress& local) {
    // The table keeps ports in network order in the low 16 bits of a DWORD.
    const auto port_of = [](DWORD port) { return ::ntohs(static_cast<u_short>(port)); };
    if (peer.family == IpFamily::V4) {
        const auto table = connection_table(AF_INET);
        if (table.empty()) return 0;
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = rows->table[i];
            if (std::memcmp(&row.dwLocalAddr, peer.bytes.data(), 4) != 0 || port_of(row.dwLocalPort) != peer.port ||
                std::memcmp(&row.dwRemoteAddr, local.bytes.data(), 4) != 0 || port_of(row.dwRemotePort) != local.port) {
                continue;
            }
            return row.dwState == MIB_TCP_STATE_TIME_WAIT ? 0 : row.dwOwningPid;
        }
        return 0;
    }
    const auto table = connection_table(AF_INET6);
    if (table.empty()) return 0;
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
        if (std::memcmp(row.ucLocalAddr, peer.bytes.data(), 16) != 0 || port_of(row.dwLocalPort) != peer.port ||
            std::memcmp(row.ucRemoteAddr, local.bytes.data(), 16) != 0 || port_of(row.dwRemotePort) != local.port) {
            continue;
        }
        return row.dwState == MIB_TCP_STATE_TIME_WAIT ? 0 : row.dwOwningPid;
    }
    return 0;
}

// True under Wine, whose ntdll names its version.
bool under_wine() {
    static const bool wine = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

// A file of the Linux beneath Wine, whole, at most `most` bytes; empty when it cannot be read.
std::string linux_file(const wchar_t* path, std::size_t most) {
    const Handle file{[&] {
        const HANDLE opened = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
        return opened == INVALID_HANDLE_VALUE ? nullptr : opened;
    }()};
    std::string text;
    if (!file.valid()) return text;
    char buffer[16384];
    DWORD got = 0;
    while (text.size() < most && ::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    return text.size() < most ? text : std::string();
}

// Wine's connection table names no owning process (every row says 0), but the Linux beneath
// it knows the Unix user of every socket, and this process is a Linux process of a Unix user:
// the same user is the one we run as, any other is a stranger.
std::optional<UserId> owner_under_wine(const SocketAddress& peer, const SocketAddress& local) {
    const std::string table =
        linux_file(peer.family == IpFamily::V4 ? L"Z:\\proc\\net\\tcp" : L"Z:\\proc\\net\\tcp6", 64u << 20);
    const auto uid = detail::owner_in_proc_table(table, peer, local);
    if (!uid) return std::nullopt;
    // "Uid:\treal\teffective\t...": the effective one is whose rights we use.
    const std::string status = linux_file(L"Z:\\proc\\self\\status", 1u << 20);
    const std::size_t at = status.find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::string_view fields(status.data() + at + 5, std::min<std::size_t>(64, status.size() - at - 5));
    std::uint32_t ids[2] = {0, 0};
    for (std::uint32_t& id : ids) {
        const std::size_t start = fields.find_first_not_of(" \t");
        if (start == std::string_view::npos) return std::nullopt;
        fields.remove_prefix(start);
        auto [end, error] = std::from_chars(fields.data(), fields.data() + fields.size(), id);
        if (error != std::errc{}) return std::nullopt;
        fields.remove_prefix(static_cast<std::size_t>(end - fields.data()));
    }
    if (*uid == ids[1]) return current_user();
    return "unix-uid-" + std::to_string(*uid);
}

}  // namespace

std::optional<UserId> peer_owner(const Handle& connection) {
    const auto peer = peer_address(connection);
    const auto local = local_address(connection);
    if (!peer || !local || peer->family != local->family) return std::nullopt;
    const DWORD pid = owning_process(*peer, *local);
    if (pid == 0) return under_wine() ? owner_under_wine(*peer, *local) : std::nullopt;
    // A process of another user may refuse to be opened: then nobody can tell, and unknown
    // is the answer.
    const Handle process{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
    if (!process.valid()) return std::nullopt;
    // Held open, the process keeps its number: asked again, the table proves the number was not
    // passed on to another process between the two looks.
    if (owning_process(*peer, *local) != pid) return std::nullopt;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return std::nullopt;
    const Handle held_token{token};
    return detail::token_user(token);
}

}  // namespace platform
