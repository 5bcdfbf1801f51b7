#pragma once
// Interrupts and other requests that reach the process from outside, taken one at a time on a
// readable handle instead of in a handler, so that a loop attends to them between its steps.

#include <memory>
#include <vector>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

enum class Signal {
    Terminate,   // asked to end (a stop, a kill without force)
    Interrupt,   // the terminal's interrupt key
    HangUp,      // the terminal or the parent went away
    ChildEnded,  // a child of ours has ended (or several: they merge)
};

// The exit status a shell gives a process that a signal ended: 128 + its number.
int status_of(Signal signal);

// While it lives, Terminate, Interrupt, HangUp and ChildEnded wait on the process's
// SignalQueue instead of acting, a write to a reader that went away fails instead of ending
// the process, and taking the terminal back from the background does not stop it; all is
// undone on destruction. One at a time, made and destroyed on the thread that spawns children.
class SignalScope {
  public:
    SignalScope();
    ~SignalScope();
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;

  private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// The signals a SignalScope holds back, to be read when `readable()` is; never waits.
class SignalQueue {
  public:
    static Result<SignalQueue> open();
    const Handle& readable() const { return handle_; }
    // What arrived since the last read, in order (a kind may come once for several); never waits.
    std::vector<Signal> read();

  private:
    Handle handle_;
};

// A write to a pipe or socket whose reader went away fails instead of ending the process,
// for the rest of its life. Any thread.
void ignore_broken_pipe();

}  // namespace platform
