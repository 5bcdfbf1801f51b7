#pragma once
// The wrapper's inotify watch on its perch: `.has-messages` written asks for a drain; `poison`
// written, `ready` removed or the perch itself removed means `mirl stop` is ending the agent.

#include <expected>
#include <filesystem>
#include <string>

#include "common/inotify.hpp"

namespace wrapper {

struct PerchEvents {
    bool messages = false;  // `.has-messages` was written
    bool stop = false;      // a stop is ending the agent
    bool lost = false;      // events were lost: the perch itself must be looked at
};

class PerchWatch {
public:
    // Watches the directory held open as `perch_dir` (the very one, whatever is at `perch` by
    // now), or `perch` without following a link where /proc is not there to name it.
    static std::expected<PerchWatch, std::string> open(int perch_dir, const std::filesystem::path& perch);

    // Readable when events are queued.
    int fd() const { return events_.fd(); }
    // Reads every queued event; what they say, together.
    PerchEvents read() const;

private:
    common::Inotify events_;
};

}  // namespace wrapper
