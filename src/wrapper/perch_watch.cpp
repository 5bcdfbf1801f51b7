#include "wrapper/perch_watch.hpp"

#include <sys/inotify.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "common/errors.hpp"
#include "common/inotify.hpp"

namespace wrapper {

std::expected<PerchWatch, std::string> PerchWatch::open(int perch_dir, const std::filesystem::path& perch) {
    PerchWatch watch;
    watch.events_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch.events_.valid()) return std::unexpected(common::errno_text("cannot create inotify"));
    const std::string held = "/proc/self/fd/" + std::to_string(perch_dir);
    constexpr std::uint32_t mask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE |
                                   IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(watch.events_.get(), held.c_str(), mask) < 0 &&
        ::inotify_add_watch(watch.events_.get(), perch.c_str(), mask | IN_DONT_FOLLOW) < 0) {
        return std::unexpected(common::errno_text("cannot watch the perch"));
    }
    return watch;
}

PerchEvents PerchWatch::read() const {
    PerchEvents seen;
    common::for_each_event(events_.get(), [&seen](const common::InotifyEvent& event) {
        const bool written = event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
        if (event.mask & IN_Q_OVERFLOW) {
            seen.lost = true;
        } else if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            seen.stop = true;
        } else if (event.name == ".has-messages" && written) {
            seen.messages = true;
        } else if ((event.name == "poison" && written) ||
                   (event.name == "ready" && (event.mask & (IN_DELETE | IN_MOVED_FROM)))) {
            seen.stop = true;
        }
    });
    return seen;
}

}  // namespace wrapper
