/*
 * Condenses inotify events on the perch directory into three flags. Opening places one watch on
 * the directory, and each read folds whatever is queued into a fresh result, so a burst of events
 * costs the caller one reaction.
 */
#include "wrapper/perch_watch.hpp"

#include <sys/inotify.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "common/inotify.hpp"

namespace wrapper {

std::expected<PerchWatch, std::string> PerchWatch::open(int perch_dir, const std::filesystem::path& perch) {
    auto events = common::Inotify::create();
    if (!events) return std::unexpected(platform::errno_text("cannot create inotify", events.error()));
    PerchWatch watch;
    watch.events_ = std::move(*events);
    const std::string held = platform::fd_path(perch_dir);
    constexpr std::uint32_t mask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE |
                                   IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (!watch.events_.watch(held.c_str(), mask)) {
        // The first try has to follow a link, as a descriptor's name under /proc is one;
        // IN_DONT_FOLLOW is therefore added only here, for the path itself.
        const auto named = watch.events_.watch(perch.c_str(), mask | IN_DONT_FOLLOW);
        if (!named) return std::unexpected(platform::errno_text("cannot watch the perch", named.error()));
    }
    return watch;
}

PerchEvents PerchWatch::read() const {
    PerchEvents seen;
    common::for_each_event(events_.fd(), [&seen](const common::InotifyEvent& event) {
        const bool written = event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
        // An overflow event carries no file name, so it can only be reported as a loss.
        if (event.mask & IN_Q_OVERFLOW) {
            seen.lost = true;
        } else if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            // IN_IGNORED means the kernel dropped the watch, after which no event could announce a
            // stop.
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
