#include "common/inotify.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace common {

std::expected<Inotify, int> Inotify::create() {
    Inotify made;
    made.fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!made.fd_.valid()) return std::unexpected(errno);
    return made;
}

std::expected<int, int> Inotify::watch(const char* path, std::uint32_t mask) const {
    const int wd = ::inotify_add_watch(fd_.get(), path, mask);
    if (wd < 0) return std::unexpected(errno);
    return wd;
}

void for_each_event(int fd, const std::function<void(const InotifyEvent&)>& on_event) {
    // Large enough for the longest event (a 255-byte name), so a read never fails for size.
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) return;  // EAGAIN: every queued event is read
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event header{};
            std::memcpy(&header, buffer.data() + at, sizeof header);
            const char* name = buffer.data() + at + sizeof header;
            // The kernel pads the name with NULs up to `len`.
            const std::string_view entry = header.len > 0 ? std::string_view(name, ::strnlen(name, header.len))
                                                          : std::string_view();
            on_event(InotifyEvent{header.wd, header.mask, entry});
            at += sizeof header + header.len;
        }
    }
}

}  // namespace common
