#pragma once
// The one owner of an inotify descriptor and its watches, and the one walk over its queued
// events, for every watcher in the tree.

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "platform/handle.hpp"

namespace common {

// A non-blocking, close-on-exec inotify descriptor; its watches end when it closes. Move-only;
// a default one holds none.
class Inotify {
  public:
    // A new descriptor with no watch; the errno when none could be made.
    static std::expected<Inotify, int> create();

    // Watches `path` for the events in `mask`: the watch descriptor, or the errno.
    std::expected<int, int> watch(const char* path, std::uint32_t mask) const;

    // Readable when events are queued; -1 for none.
    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }

  private:
    platform::Handle fd_;
};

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
