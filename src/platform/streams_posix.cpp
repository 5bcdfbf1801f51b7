/*
 * Serves the standard streams through their raw descriptors and keeps nothing between calls, so
 * bytes one read leaves behind stay in the kernel for the next. Reads and writes cut short by a
 * signal are retried here, while both waits with a deadline go through detail::poll_until.
 */
#include "platform/streams.hpp"
#include "platform/detail_posix.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/handle.hpp"

namespace platform {
namespace {

int fd_of(Stream stream) {
    return stream == Stream::Input ? STDIN_FILENO : stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

void prepare_streams() {}

bool is_terminal(Stream stream) { return ::isatty(fd_of(stream)) == 1; }

bool write_all(Stream stream, std::string_view bytes) {
    const int fd = fd_of(stream);
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        // Zero for a non-empty write counts as failure, since retrying it could loop forever.
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

BoundedInput read_input(std::size_t limit, std::chrono::steady_clock::time_point deadline) {
    BoundedInput input;
    char buffer[16 * 1024];
    // Checked between reads, so exactly `limit` bytes still get another read to find the end, and
    // a TooLarge text may overshoot: with a limit of 10, a first read of 500 bytes is kept whole.
    while (input.text.size() <= limit) {
        pollfd in{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
        const int ready = detail::poll_until(&in, 1, deadline);
        if (ready <= 0) {
            input.end = ready == 0 ? InputEnd::Late : InputEnd::Failed;
            return input;
        }
        // A writer's hang-up also ends the poll; the read then returns 0, which marks the end.
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            input.end = got == 0 ? InputEnd::Ended : InputEnd::Failed;
            return input;
        }
        input.text.append(buffer, static_cast<std::size_t>(got));
    }
    input.end = InputEnd::TooLarge;
    return input;
}

Result<std::string> read_input_piece(std::size_t most) {
    std::string piece(most, '\0');
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(last_error("cannot read standard input"));
        // Zero bytes read leaves the piece empty, which callers take as the end.
        piece.resize(static_cast<std::size_t>(got));
        return piece;
    }
}

Result<StreamWait> wait_readable_or_hang_up(const Handle& handle, Stream stream,
                                            std::chrono::steady_clock::time_point deadline) {
    // Events 0 on the stream: only its errors and hang-up, which poll always reports.
    pollfd waiting[2] = {{handle.valid() ? handle.get() : -1, POLLIN, 0}, {fd_of(stream), 0, 0}};
    if (detail::poll_until(waiting, 2, deadline) < 0) return std::unexpected(last_error("cannot wait"));
    // An invalid handle went in as -1, which poll skips, so its revents stay 0. Hang-up or an
    // error on the handle counts as readable too, because a read would not block.
    return StreamWait{.readable = waiting[0].revents != 0,
                      .hung_up = (waiting[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0};
}

}  // namespace platform
