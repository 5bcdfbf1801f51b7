#pragma once
// Watching directories for changes to their entries, in this library's own words: a waiter
// sleeps on one readable handle and is woken by a change, instead of looking again and again.
// Events say that something changed, never what is there now: a woken waiter looks again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

// What happened in a watched directory, to one of its entries or to the directory itself.
enum class Change : std::uint16_t {
    Created = 1 << 0,   // an entry was made
    Written = 1 << 1,   // a file open for writing was closed
    Appended = 1 << 2,  // a file's content changed (every write)
    MovedIn = 1 << 3,   // an entry was renamed into the directory
    MovedOut = 1 << 4,  // an entry was renamed out of it
    Removed = 1 << 5,   // an entry was removed
    // The directory itself was removed or moved away (when asked for); also, asked for or
    // not, its watch has ended.
    Gone = 1 << 6,
    // Events were lost; never asked for, always told: everything watched must be looked at.
    Lost = 1 << 7,
};

// A set of changes, to ask for or to be told of.
class Changes {
  public:
    constexpr Changes() = default;
    constexpr Changes(Change one) : bits_(static_cast<std::uint16_t>(one)) {}
    constexpr Changes operator|(Changes other) const { return from_bits(bits_ | other.bits_); }
    // True when any of `wanted` is in the set.
    constexpr bool any_of(Changes wanted) const { return (bits_ & wanted.bits_) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr std::uint16_t bits() const { return bits_; }
    static constexpr Changes from_bits(unsigned bits) {
        Changes made;
        made.bits_ = static_cast<std::uint16_t>(bits);
        return made;
    }

  private:
    std::uint16_t bits_ = 0;
};
constexpr Changes operator|(Change a, Change b) { return Changes(a) | Changes(b); }

// Which of a DirWatch's directories an event is about; Lost belongs to none.
using WatchId = std::int32_t;
constexpr WatchId kNoWatch = -1;

struct WatchEvent {
    WatchId watch = kNoWatch;
    Changes changes;
    // The entry's name inside the watched directory; empty for the directory itself. Valid
    // only during the call that hands it over.
    std::string_view name;
};

// The changes of directories, queued for one reader. Move-only; its watches end with it. Used
// by one thread at a time.
class DirWatch {
  public:
    // A watch of nothing yet. Any thread.
    static Result<DirWatch> create();

    // Watches the very directory `dir` holds, wherever its name now leads. Does not wait.
    Result<WatchId> watch(const Handle& dir, Changes changes) const;
    // Watches the directory `name` inside the one `dir` holds; a link at the name is not
    // followed. NotFound while there is none.
    Result<WatchId> watch(const Handle& dir, std::string_view name, Changes changes) const;
    // Watches the directory at `path`; a link at its last step is not followed. NotFound while
    // there is none.
    Result<WatchId> watch(const std::filesystem::path& path, Changes changes) const;

    // Readable while events are queued: the handle to wait on.
    const Handle& readable() const { return queue_; }
    // Hands every queued event to `on_event`, in order, and returns once none is left (or after
    // a bounded number of them: the handle then stays readable). Never waits.
    void read(const std::function<void(const WatchEvent&)>& on_event) const;
    // Reads and forgets every queued event, for a waiter to whom only "something" matters.
    void drain() const;

  private:
    Handle queue_;
#ifdef _WIN32
    // The watched directories, their reads and the queue they fill, behind the readable event
    // (queue_); ended before the event is closed.
    struct State;
    std::shared_ptr<State> state_;
#endif
};

}  // namespace platform
