/*
 * Fills a string from the system's preferred generator, in pieces that fit the call's ULONG
 * length.
 */
#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>

namespace platform {

// The error is a Windows error code here.
std::expected<std::string, int> random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t got = 0; got < count;) {
        // Where size_t is wider than ULONG, an unclamped count of 2^32 would become 0 and the loop
        // would never end.
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(count - got, ULONG_MAX));
        const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data() + got), piece,
                                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) return std::unexpected(static_cast<int>(ERROR_GEN_FAILURE));
        got += piece;
    }
    return bytes;
}

}  // namespace platform
