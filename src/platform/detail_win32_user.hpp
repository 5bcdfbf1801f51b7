#pragma once
// What user_win32.cpp and peer_owner_win32.cpp share: the user an access token stands for.
// Windows only; never seen above the floor.

#ifdef _WIN32
#include <optional>

#include "platform/user.hpp"

namespace platform::detail {

// The text form of the SID of the user the access token `token` (a HANDLE with TOKEN_QUERY)
// stands for; nullopt when the token cannot be read. Any thread.
std::optional<UserId> token_user(void* token);

}  // namespace platform::detail
#endif
