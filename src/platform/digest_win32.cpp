/*
 * Hashes through the system's CNG library: one algorithm provider serves every call, while each
 * call makes and destroys its own hash object.
 */
#include "platform/digest.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>

namespace platform {

Sha256 sha256(std::string_view bytes) {
    Sha256 digest{};
    // Opened once for the process's life: a provider may be shared by threads.
    static const BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        return ::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ? nullptr : opened;
    }();
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (algorithm == nullptr || ::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) < 0) return digest;
    bool whole = true;
    // BCryptHashData counts in a ULONG, so longer input goes in pieces: 5368709120 bytes are
    // hashed as 4294967295, then 1073741825. Empty input skips the loop and goes straight to the
    // finish.
    for (std::size_t done = 0; done < bytes.size() && whole;) {
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - done, ULONG_MAX));
        whole = ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + done)), piece, 0) >= 0;
        done += piece;
    }
    if (!whole || ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) < 0) digest = {};
    ::BCryptDestroyHash(hash);
    return digest;
}

}  // namespace platform
