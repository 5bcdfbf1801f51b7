/*
 * Reads and writes whole files through raw descriptors, which the local Fd closes on every return.
 * Reading and rewriting open first and then check the descriptor with fstat, so anything but a
 * regular file is refused before its content is touched.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace common {
namespace {

// Owns one descriptor for the span of a call.
struct Fd {
    int fd;
    explicit Fd(int descriptor) : fd(descriptor) {}
    ~Fd() {
        if (fd >= 0) (void)::close(fd);  // nothing buffered in user space: a failed close loses nothing
    }
    // A copy would close the same descriptor twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    // Tested on the open descriptor, so the file cannot be swapped between test and read.
    const Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::string content;
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        const ssize_t got = ::read(file.fd, chunk.data(), chunk.size());
        // A signal that interrupts the read is no failure, so it is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return content;
        content.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

bool rewrite_regular_file(const std::filesystem::path& path, std::string_view content) {
    const Fd file{::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return false;
    struct stat status {};
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    // Must follow the type check. A failure after this leaves the file empty or partly written.
    if (::ftruncate(file.fd, 0) != 0) return false;
    while (!content.empty()) {
        const ssize_t put = ::write(file.fd, content.data(), content.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        // write may take less than it was offered: if 4 of 10 bytes go out, the next round offers
        // the other 6.
        content.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

bool write_empty_file(const std::filesystem::path& path) {
    // O_NONBLOCK makes opening a FIFO that has no reader fail at once where it would otherwise
    // wait.
    const Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                         0666)};
    return file.fd >= 0;
}

}  // namespace common
