#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace platform {

std::expected<std::string, int> random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t got = 0; got < count;) {
        const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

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
