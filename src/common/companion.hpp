#pragma once
// What the wrapper runs beside its command, declared here so that the wrapper and the clients'
// modules, which are siblings, can both name it.

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/handle.hpp"

namespace common {

// Something that lives beside the command while it runs (a client's waker). Made before each
// start of the command (it may wait there, bounded), told the command's pid, called by the
// wrapper's loop when its handle is readable or its deadline has come, told of each child
// of the wrapper that ended (the wrapper reaps every child), destroyed when the command ends.
class Companion {
public:
    virtual ~Companion() = default;
    virtual void started(std::int32_t command) = 0;
    // What the wrapper's loop waits on beside its own handles; one holding nothing for none.
    virtual const platform::Handle& readable() const = 0;
    virtual std::optional<std::chrono::steady_clock::time_point> deadline() const = 0;
    virtual void on_event() = 0;
    virtual void child_ended(std::int32_t pid) = 0;
};

}  // namespace common
