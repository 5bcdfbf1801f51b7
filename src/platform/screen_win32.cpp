#include "platform/screen.hpp"

// The Windows console as one full screen: its output told to understand the same escape
// sequences as a terminal (ENABLE_VIRTUAL_TERMINAL_PROCESSING), its input read as events
// (ReadConsoleInputW) with line editing, echo and Ctrl-C's signal off, so that Ctrl-C arrives
// as a key. Both modes as found live in one static place, so that the console control handler
// can put them back before a Ctrl-Break or the console's close takes its course.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace platform {

namespace {

constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
constexpr char kLeave[] = "\x1b[?25h\x1b[?1049l";

DWORD g_found_in = 0;
DWORD g_found_out = 0;
std::atomic<bool> g_open{false};
std::atomic<bool> g_handler{false};

HANDLE input() { return ::GetStdHandle(STD_INPUT_HANDLE); }
HANDLE output() { return ::GetStdHandle(STD_OUTPUT_HANDLE); }

void write_text(std::string_view utf8) {
    if (utf8.empty()) return;
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0) return;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
        DWORD put = 0;
        if (!::WriteConsoleW(output(), rest.data(), static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192)), &put,
                             nullptr) ||
            put == 0) {
            return;  // a console that is gone: the next read ends the view
        }
        rest.remove_prefix(std::min<std::size_t>(put, rest.size()));
    }
}

void restore_console() {
    if (!g_open.exchange(false)) return;
    write_text(kLeave);  // best effort: the console may be gone
    (void)::SetConsoleMode(output(), g_found_out);
    (void)::SetConsoleMode(input(), g_found_in);
}

// The console first, then the event's own course (the next handler, or the process's end),
// as if we had not been called.
BOOL WINAPI on_control(DWORD) {
    restore_console();
    return FALSE;
}

}  // namespace

Result<std::unique_ptr<Screen>> Screen::open() {
    DWORD in_mode = 0, out_mode = 0;
    if (!::GetConsoleMode(input(), &in_mode) || !::GetConsoleMode(output(), &out_mode)) {
        return std::unexpected(Error{Fail::Other, "the live view needs a terminal (try --once)", ERROR_INVALID_HANDLE});
    }
    if (g_open) return std::unexpected(error_of("the screen is open already", ERROR_BUSY));
    g_found_in = in_mode;
    g_found_out = out_mode;
    if (!g_handler.exchange(true)) (void)::SetConsoleCtrlHandler(on_control, TRUE);
    g_open = true;
    DWORD raw_in = in_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT |
                                                  ENABLE_MOUSE_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT);
    raw_in |= ENABLE_WINDOW_INPUT;
    if (!::SetConsoleMode(input(), raw_in) ||
        !::SetConsoleMode(output(), out_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        const Error error = last_error("cannot set the console's modes");
        leave_screen();
        return std::unexpected(error);
    }
    write_text(kEnter);  // best effort: drawing says the rest
    return std::unique_ptr<Screen>(new Screen());
}

void leave_screen() { restore_console(); }

Screen::~Screen() { leave_screen(); }

ScreenSize Screen::size() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(output(), &info)) return {};
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    const int cols = info.srWindow.Right - info.srWindow.Left + 1;
    if (rows <= 0 || cols <= 0) return {};
    return {rows, cols};
}

void Screen::draw(std::string_view frame) const {
    std::string out = "\x1b[H\x1b[2J";
    out += frame;
    write_text(out);
}

ScreenEvent Screen::next(const DirWatch* watch, std::chrono::milliseconds timeout) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    HANDLE waited[2] = {input(), watch != nullptr && watch->readable().valid() ? watch->readable().get() : nullptr};
    const DWORD count = waited[1] != nullptr ? 2 : 1;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const DWORD ready = ::WaitForMultipleObjects(count, waited, FALSE,
                                                     static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000)));
        if (ready == WAIT_TIMEOUT) {
            if (left > 60'000) continue;
            return ScreenEvent::TimedOut;
        }
        if (ready == WAIT_OBJECT_0 + 1) {
            watch->drain();
            return ScreenEvent::Changed;
        }
        if (ready != WAIT_OBJECT_0) return ScreenEvent::Quit;  // the console is gone
        // One event at a time, so that no key read here is lost to the caller.
        INPUT_RECORD event{};
        DWORD got = 0;
        if (!::ReadConsoleInputW(input(), &event, 1, &got)) return ScreenEvent::Quit;
        if (got == 0) continue;
        if (event.EventType == WINDOW_BUFFER_SIZE_EVENT) return ScreenEvent::Resize;
        if (event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown) continue;  // focus, menu, key-up
        const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
        const wchar_t c = key.uChar.UnicodeChar;
        if (c == L'q' || c == L'Q' || c == 0x03 || c == 0x04) return ScreenEvent::Quit;
        if (key.wVirtualKeyCode == VK_RETURN || c == L'\r' || c == L'\n') return ScreenEvent::Enter;
        if (key.wVirtualKeyCode == VK_UP || c == L'k') return ScreenEvent::Up;
        if (key.wVirtualKeyCode == VK_DOWN || c == L'j') return ScreenEvent::Down;
        if (c != 0) return ScreenEvent::Key;
        // A key that types nothing (Shift, Ctrl alone, a function key) is no key to the view.
    }
}

}  // namespace platform
