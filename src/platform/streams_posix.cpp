#include "platform/streams.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/handle.hpp"

namespace platform {
namespace {

int descriptor_of(Stream stream) {
    switch (stream) {
        case Stream::Input: return STDIN_FILENO;
        case Stream::Output: return STDOUT_FILENO;
        case Stream::Error: return STDERR_FILENO;
    }
    return -1;
}

}  // namespace

bool is_terminal(Stream stream) { return ::isatty(descriptor_of(stream)) == 1; }

std::optional<std::string> read_input(std::size_t limit, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    char buffer[16 * 1024];
    while (text.size() <= limit) {
        pollfd in{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
        if (poll_until(&in, 1, deadline) <= 0) return std::nullopt;
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return std::nullopt;
}

Result<void> write_stream(Stream stream, std::string_view bytes) {
    const int fd = descriptor_of(stream);
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return std::unexpected(last_error("cannot write"));
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

}  // namespace platform
