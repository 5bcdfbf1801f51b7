#pragma once
// The terminal the process was started from, handed to a command in the foreground and taken
// back afterwards as it was found.

#include <memory>
#include <string_view>

namespace platform {

// What puts a terminal's screen back to the state a shell expects: the normal screen, the
// cursor shown, no mouse or focus reports, no bracketed paste, the keyboard's enhancements off.
inline constexpr std::string_view kScreenReset =
    "\x1b[?1049l\x1b[?47l\x1b[?25h\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l"
    "\x1b[?1004l\x1b[?2004l\x1b[<u";

// The terminal on standard input, when this process has it in the foreground: a command may be
// given it, and it is taken back afterwards as it was found. A full-screen program that is
// ended (or crashes) leaves its modes behind: raw line settings, the alternate screen, a hidden
// cursor, mouse reports, bracketed paste, an enhanced keyboard; a shell prompt would then
// appear inside its old screen.
struct Terminal {
    bool ours = false;
    // Standard output is that terminal (in our foreground) too: a command drew there, so the
    // screen modes are reset there.
    bool draws = false;

    // Looks at the standard streams and saves the line settings; never waits.
    static Terminal detect();
    // Takes the foreground back, resets the screen and restores the saved settings; best effort,
    // waits only for the reset to reach the terminal. Needs a SignalScope (taking the terminal
    // from the background must not stop us).
    void take_back() const;

  private:
    struct Settings;
    std::shared_ptr<const Settings> settings_;
};

}  // namespace platform
