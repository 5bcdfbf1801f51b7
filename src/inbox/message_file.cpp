#include "inbox/message_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "common/clock.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"

namespace inbox {
namespace {

// A sender line longer than any id is kept only this far: `send` never writes one.
constexpr std::size_t kLongestFrom = 4096;

}  // namespace

using Fd = platform::Handle;

bool is_regular_at(int dir, const std::string& name) {
    struct stat status {};
    return ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

std::expected<std::vector<std::string>, int> list_messages(int dir) {
    auto names = platform::list_names_at(dir, [](std::string_view name) { return name.ends_with(kMessageSuffix); });
    if (!names) return names;
    std::erase_if(*names, [dir](const std::string& name) { return !is_regular_at(dir, name); });
    return names;
}

bool read_fully_at(int fd, char* into, std::size_t size, std::uint64_t offset, std::size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::expected<std::optional<Fd>, std::string> open_message(int dir, const std::string& name) {
    Fd file{::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!file.valid()) {
        const int error = errno;
        if (error == ENOENT || error == ELOOP) return std::nullopt;
        return std::unexpected(platform::errno_text("cannot read " + common::lossy_utf8(name), error));
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return std::optional<Fd>(std::move(file));
}

std::expected<ClaimedMessage, std::string> describe(int file, const std::string& name) {
    const auto failed = [&name] { return platform::errno_text("cannot read " + common::lossy_utf8(name), errno); };
    struct stat status {};
    if (::fstat(file, &status) != 0) return std::unexpected(failed());
    const auto size = static_cast<std::uint64_t>(status.st_size);
    ClaimedMessage message;
    message.name = name;

    // The sender line is judged on its first bytes; a longer one is only read to its end.
    std::array<char, common::reply_to_prefix.size() + kLongestFrom + 1> head;
    std::size_t got = 0;
    // No more than the file holds: a read that finds its end costs a call, and a short file
    // is then whole in `head`, its last byte included.
    const std::size_t head_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), size));
    if (!read_fully_at(file, head.data(), head_bytes, 0, got)) return std::unexpected(failed());
    const bool whole_in_head = got == size;
    std::uint64_t offset = 0;
    if (const auto line = common::reply_to_line(std::string_view(head.data(), got))) {
        message.from = common::lossy_utf8(line->from.substr(0, kLongestFrom));
        offset = line->line_bytes;
        std::array<char, 4096> buffer;
        for (bool more = !line->ended && got == head.size(); more;) {
            if (!read_fully_at(file, buffer.data(), buffer.size(), offset, got)) return std::unexpected(failed());
            const std::size_t end = std::string_view(buffer.data(), got).find('\n');
            offset += end == std::string_view::npos ? got : end + 1;
            // Past the line feed, or the whole file is the sender line.
            more = end == std::string_view::npos && got == buffer.size();
        }
    }
    message.text_offset = std::min(offset, size);
    std::uint64_t text_end = size;
    if (text_end > message.text_offset) {
        char last = 0;
        if (whole_in_head) {
            last = head[size - 1];
        } else if (!read_fully_at(file, &last, 1, size - 1, got)) {
            return std::unexpected(failed());
        } else if (got != 1) {
            last = 0;
        }
        if (last == '\n') --text_end;
    }
    message.text_bytes = text_end - message.text_offset;

    // Names start with the nanoseconds at which the message entered the inbox; for any
    // other name the file's time is the best guess.
    const std::string_view digits = std::string_view(name).substr(0, 20);
    if (const auto ns = common::parse_decimal(digits, UINT64_MAX); ns && digits.size() == 20) {
        message.arrived = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(*ns)));
    } else {
        message.arrived = common::file_time(status.st_mtim);
    }
    return message;
}

}  // namespace inbox
