#include "platform/watch.hpp"
#include "platform/detail_posix.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace {

// Enough for a flood of small events at every read, while one read still always ends; the
// handle stays readable for whatever is left.
constexpr int kReadsPerCall = 256;

struct Mapping {
    Change change;
    std::uint32_t mask;
};
constexpr std::array kMappings{
    Mapping{Change::Created, IN_CREATE},         Mapping{Change::Written, IN_CLOSE_WRITE},
    Mapping{Change::Appended, IN_MODIFY},        Mapping{Change::MovedIn, IN_MOVED_TO},
    Mapping{Change::MovedOut, IN_MOVED_FROM},    Mapping{Change::Removed, IN_DELETE},
    Mapping{Change::Gone, IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED}, Mapping{Change::Lost, IN_Q_OVERFLOW},
};

// The kernel's mask for the changes asked for. IN_IGNORED and IN_Q_OVERFLOW come unasked.
std::uint32_t mask_of(Changes changes) {
    std::uint32_t mask = IN_ONLYDIR;
    for (const Mapping& mapping : kMappings) {
        if (changes.any_of(mapping.change)) mask |= mapping.mask & ~(IN_IGNORED | IN_Q_OVERFLOW);
    }
    return mask;
}

Changes changes_of(std::uint32_t mask) {
    Changes changes;
    for (const Mapping& mapping : kMappings) {
        if ((mask & mapping.mask) != 0) changes = changes | mapping.change;
    }
    return changes;
}

Result<WatchId> add_watch(const Handle& queue, const std::string& path, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(queue.get(), path.c_str(), mask);
    if (wd < 0) return std::unexpected(last_error("cannot watch"));
    return wd;
}

}  // namespace

Result<DirWatch> DirWatch::create() {
    DirWatch made;
    made.queue_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!made.queue_.valid()) return std::unexpected(last_error("cannot create inotify"));
    return made;
}

Result<WatchId> DirWatch::watch(const Handle& dir, Changes changes) const {
    // inotify takes only a name; the descriptor's own name under /proc leads to the very
    // directory held, and has to be followed.
    return add_watch(queue_, detail::fd_path(dir.get()), mask_of(changes));
}

Result<WatchId> DirWatch::watch(const Handle& dir, std::string_view name, Changes changes) const {
    return add_watch(queue_, detail::fd_path(dir.get()) + "/" + std::string(name), mask_of(changes) | IN_DONT_FOLLOW);
}

Result<WatchId> DirWatch::watch(const std::filesystem::path& path, Changes changes) const {
    return add_watch(queue_, path.string(), mask_of(changes) | IN_DONT_FOLLOW);
}

void DirWatch::read(const std::function<void(const WatchEvent&)>& on_event) const {
    // Large enough for the longest event (a 255-byte name), so a read never fails for size.
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (int reads = 0; reads < kReadsPerCall; ++reads) {
        const ssize_t got = ::read(queue_.get(), buffer.data(), buffer.size());
        if (got <= 0) return;  // EAGAIN: every queued event is read
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event header{};
            std::memcpy(&header, buffer.data() + at, sizeof header);
            const char* name = buffer.data() + at + sizeof header;
            // The kernel pads the name with NULs up to `len`.
            const std::string_view entry = header.len > 0 ? std::string_view(name, ::strnlen(name, header.len))
                                                          : std::string_view();
            on_event(WatchEvent{header.wd, changes_of(header.mask), entry});
            at += sizeof header + header.len;
        }
    }
}

void DirWatch::drain() const {
    read([](const WatchEvent&) {});
}

}  // namespace platform
