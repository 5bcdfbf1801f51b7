#pragma once
// The one watch of a perch, for everyone who waits on one: the wrapper, a ring's reply perch,
// `mirl inbox --wait`, the hooks' waiter and the Codex waker. Each reads what it needs from
// the same summary: `.has-messages` written asks for a drain; a message arriving in the inbox
// asks for a look; `poison` written, `ready` removed or the perch itself gone means `mirl stop`
// is ending the agent.

#include <expected>
#include <filesystem>
#include <string>

#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/watch.hpp"

namespace inbox {

// What a perch's watch was told since it was last read, together.
struct PerchEvents {
    bool changed = false;       // anything at all: the perch is worth a look
    bool has_messages = false;  // `.has-messages` was written
    bool arrived = false;       // a message was put in the inbox
    bool busy = false;          // `codex-busy` was made: a Codex turn has begun
    bool stop = false;          // `poison` written, `ready` removed or the perch gone: a stop ends the agent
    bool gone = false;          // the perch itself was removed or moved away
    bool lost = false;          // events were lost: the perch itself must be looked at
};

// Who waits, which decides what wakes them. A holder of the perch (the wrapper, a ring's
// reply perch) is told of every file of the perch written or removed; a reader (`mirl inbox`,
// the waiters) only of entries made, moved in or removed, so that the showing lock it opens
// for writing does not wake it again and again.
enum class Waiter { Holder, Reader };

// Move-only; its watches end with it. Used by one thread at a time.
class PerchWatch {
public:
    // A watch of nothing yet; the error names the failed step in full. Any thread.
    static platform::Result<PerchWatch> create();

    // Watches the perch `perch_dir` holds (the very one, whatever is at `perch` by now), or
    // `perch` without following a link where a held directory cannot be watched.
    platform::Result<void> watch_perch(const platform::Handle& perch_dir, const std::filesystem::path& perch,
                                       Waiter waiter);
    // Watches the perch at `perch`, a link at the name not followed.
    platform::Result<void> watch_perch(const std::filesystem::path& perch, Waiter waiter);
    // Watches the inbox of the perch watched by name as well, once there is one: done when
    // watched (or already), NotFound (or NotDirectory) while there is none. Call again after a
    // read: the inbox may have been made, or made again, meanwhile.
    platform::Result<void> watch_inbox();
    // The same for the inbox of the perch `perch_dir` holds.
    platform::Result<void> watch_inbox(const platform::Handle& perch_dir);
    // Watches the directory `parent` holds, where a perch's own removal shows at once (the
    // perch held open reports its removal only once let go of).
    platform::Result<void> watch_parent(const platform::Handle& parent);

    // Readable when events are queued.
    const platform::Handle& readable() const { return events_.readable(); }
    // Reads every queued event; what they say, together. Never waits.
    PerchEvents read();

private:
    PerchWatch() = default;

    platform::DirWatch events_;
    std::filesystem::path perch_;  // where it is watched by name
    platform::WatchId perch_watch_ = platform::kNoWatch;
    platform::WatchId inbox_watch_ = platform::kNoWatch;
};

}  // namespace inbox
