#pragma once
// The terminal as one full screen: raw keys, the alternate screen, the window's size and its
// changes, and the terminal given back as it was found on every way out, signals included.
// Its wait also reports the changes of a directory watch (platform/watch.hpp).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/watch.hpp"

namespace platform {

struct ScreenSize {
    int rows = 24;
    int cols = 80;
};

enum class ScreenEvent { Up, Down, Enter, Quit, Key, Resize, Changed, TimedOut };

class Screen {
  public:
    // Takes the terminal on standard input and output: raw keys, the alternate screen, the
    // cursor hidden. Fails when either is not a terminal. One at a time.
    static Result<std::unique_ptr<Screen>> open();
    // Gives the terminal back as it was found.
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    ScreenSize size() const;
    // Replaces what the screen shows with `frame` (lines ending in "\r\n").
    void draw(std::string_view frame) const;
    // Waits up to `timeout` for a key, a change of the window's size, or an event of `watch`
    // (nullptr for none; its events are drained); a quit as well when SIGINT, SIGTERM or SIGHUP
    // arrives.
    ScreenEvent next(const DirWatch* watch, std::chrono::milliseconds timeout) const;

  private:
    Screen() = default;
};

// Gives the terminal back as the open Screen found it; for a caller about to hand the terminal
// to another program. Safe to call more than once; the Screen must not draw afterwards.
void leave_screen();

}  // namespace platform
