#include "platform/random.hpp"

// What turns random bytes into names, the same on every system.

namespace platform {

std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

std::expected<std::string, int> random_hex(std::size_t count) {
    auto bytes = random_bytes(count);
    if (!bytes) return std::unexpected(bytes.error());
    return hex_of(*bytes);
}

}  // namespace platform
