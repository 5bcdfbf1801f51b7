/*
 * Fills a string by asking for what is still missing until `count` bytes have come.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace platform {

std::expected<std::string, int> random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t got = 0; got < count;) {
        const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so EIO stands for it.
        if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace platform
