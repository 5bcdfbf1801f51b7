#pragma once
// The one queue behind SignalQueue on Windows, shared with the children's table, whose ends
// arrive there as Signal::ChildEnded. Windows only.

#include <string>

#include "platform/signals.hpp"

namespace platform::detail {

// Adds `signal` to the queue (a kind already waiting is not added twice) and makes every
// SignalQueue's readable() signalled. Any thread, a thread-pool callback or a console handler.
void push_signal(Signal signal);

// The name of the event a process's SignalScope makes so that it can be asked to end
// (Ending::Ask): Local\mirl-end-<pid>.
std::wstring end_event_name(unsigned long pid);

// While a child we started holds the console (started with Terminal::ours), Ctrl-C and
// Ctrl-Break are its to take, as keys reach a foreground group on POSIX: they are not queued
// here. Counted up when such a child starts, down when it is reaped.
void lend_console(int delta);

}  // namespace platform::detail
