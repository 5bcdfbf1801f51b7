#pragma once
// The one walk over an inotify descriptor's queued events, for every watcher in the tree.

#include <cstdint>
#include <functional>
#include <string_view>

namespace common {

struct InotifyEvent {
    int wd = -1;
    std::uint32_t mask = 0;
    // The entry's name inside the watched directory; empty for the directory itself.
    std::string_view name;
};

// Reads the non-blocking inotify descriptor `fd` until nothing is queued (or the read fails)
// and calls `on_event` for each event read. `name` is valid only during the call.
void for_each_event(int fd, const std::function<void(const InotifyEvent&)>& on_event);

}  // namespace common
