#pragma once
// SHA-256, for the hashes another program checks our files against (Codex trusts a hook by
// one). Nettle's on POSIX, the system's own on Windows, where no Nettle is built.

#include <array>
#include <cstdint>
#include <string_view>

namespace platform {

using Sha256 = std::array<std::uint8_t, 32>;

// The digest of `bytes`. Never waits; any thread.
Sha256 sha256(std::string_view bytes);

}  // namespace platform
