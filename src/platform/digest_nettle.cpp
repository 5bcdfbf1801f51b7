/*
 * Hashes in one pass with Nettle's init, update and digest on a local context, so calls share
 * nothing and need no lock.
 */
#include "platform/digest.hpp"

#include <nettle/sha2.h>

namespace platform {

Sha256 sha256(std::string_view bytes) {
    static_assert(SHA256_DIGEST_SIZE == std::tuple_size_v<Sha256>);
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    Sha256 digest{};
    sha256_digest(&context, digest.size(), digest.data());
    return digest;
}

}  // namespace platform
