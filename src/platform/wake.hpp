#pragma once
// A handle one thread makes readable to end the waits of others: once woken it stays readable,
// so every waiter, present and coming, sees it.

#include <utility>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

class Wake {
  public:
    // A wake not yet woken, not inherited by children. Does not wait. Any thread.
    static Result<Wake> create();

    // Makes the handle readable, for good. Does not wait; any thread, any number of times.
    void wake() const;
    // What a waiter passes to wait_ready.
    const Handle& handle() const { return handle_; }

  private:
    explicit Wake(Handle handle) : handle_(std::move(handle)) {}
    Handle handle_;
};

}  // namespace platform
