#include "platform/user.hpp"
#include "platform/detail_win32_user.hpp"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "platform/handle.hpp"
#include "platform/utf16.hpp"

namespace platform {

namespace detail {

std::optional<UserId> token_user(void* token) {
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0 || size > 64 * 1024) return std::nullopt;
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return std::nullopt;
    auto utf8 = utf8_of(text);
    ::LocalFree(text);
    if (!utf8 || utf8->empty()) return std::nullopt;
    return *utf8;
}

}  // namespace detail

// Asked once: the process token's user does not change while the process lives. Should the
// token be unreadable, the empty text matches no peer (peer_owner never answers with it).
UserId current_user() {
    static const UserId user = []() -> UserId {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
        const Handle held{token};
        return detail::token_user(token).value_or(UserId{});
    }();
    return user;
}

}  // namespace platform
