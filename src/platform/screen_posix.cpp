#include "platform/screen.hpp"
#include "platform/detail_posix.hpp"

// The terminal's settings as found live in one static place, so that a signal handler can put
// them back (tcsetattr and write are safe there) before the signal takes its default course.
// SIGWINCH and the ending signals reach the wait through a pipe written by their handlers.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J";
constexpr char kLeave[] = "\x1b[?25h\x1b[?1049l";

termios g_found{};
std::atomic<bool> g_open{false};
int g_pipe[2] = {-1, -1};
struct sigaction g_old_winch {}, g_old_int {}, g_old_term {}, g_old_hup {};

void restore_terminal() {
    if (!g_open.exchange(false)) return;
    (void)::write(STDOUT_FILENO, kLeave, sizeof kLeave - 1);  // best effort: the terminal may be gone
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_found);
}

void on_winch(int) {
    const int saved = errno;
    (void)::write(g_pipe[1], "w", 1);
    errno = saved;
}

// The terminal first, then the signal's own course, as if we had not caught it.
void on_end(int sig) {
    restore_terminal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void catch_signal(int sig, void (*handler)(int), struct sigaction* old) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, old);
}

}  // namespace

Result<std::unique_ptr<Screen>> Screen::open() {
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1)
        return std::unexpected(error_of("the live view needs a terminal (try --once)", ENOTTY));
    if (g_open) return std::unexpected(error_of("the screen is open already", EBUSY));
    if (::tcgetattr(STDIN_FILENO, &g_found) != 0) return std::unexpected(last_error("cannot read the terminal's settings"));
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(last_error("cannot make a pipe"));
    termios raw = g_found;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    catch_signal(SIGWINCH, on_winch, &g_old_winch);
    catch_signal(SIGINT, on_end, &g_old_int);
    catch_signal(SIGTERM, on_end, &g_old_term);
    catch_signal(SIGHUP, on_end, &g_old_hup);
    g_open = true;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
        const Error error = last_error("cannot set the terminal's settings");
        leave_screen();
        return std::unexpected(error);
    }
    (void)::write(STDOUT_FILENO, kEnter, sizeof kEnter - 1);  // best effort: drawing says the rest
    return std::unique_ptr<Screen>(new Screen());
}

void leave_screen() {
    restore_terminal();
    ::sigaction(SIGWINCH, &g_old_winch, nullptr);
    ::sigaction(SIGINT, &g_old_int, nullptr);
    ::sigaction(SIGTERM, &g_old_term, nullptr);
    ::sigaction(SIGHUP, &g_old_hup, nullptr);
}

Screen::~Screen() { leave_screen(); }

ScreenSize Screen::size() const {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return {};
    return {ws.ws_row, ws.ws_col};
}

void Screen::draw(std::string_view frame) const {
    std::string out = "\x1b[H\x1b[2J";
    out += frame;
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a terminal that is gone: the next read ends the view
        done += static_cast<std::size_t>(n);
    }
}

ScreenEvent Screen::next(const DirWatch* watch, std::chrono::milliseconds timeout) const {
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {g_pipe[0], POLLIN, 0}, {watch ? watch->readable().get() : -1, POLLIN, 0}};
    const int ready = detail::poll_until(fds, 3, std::chrono::steady_clock::now() + timeout);
    if (ready <= 0) return ScreenEvent::TimedOut;
    if (fds[1].revents != 0) {
        char drained[64];
        while (::read(g_pipe[0], drained, sizeof drained) > 0) {
        }
        return ScreenEvent::Resize;
    }
    if (fds[0].revents != 0) {
        char keys[16];
        const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
        if (n <= 0) return ScreenEvent::Quit;  // the terminal is gone
        const std::string_view got(keys, static_cast<std::size_t>(n));
        if (got == "q" || got == "Q" || got == "\x03" || got == "\x04") return ScreenEvent::Quit;
        if (got == "\r" || got == "\n") return ScreenEvent::Enter;
        if (got == "\x1b[A" || got == "\x1bOA" || got == "k") return ScreenEvent::Up;
        if (got == "\x1b[B" || got == "\x1bOB" || got == "j") return ScreenEvent::Down;
        return ScreenEvent::Key;
    }
    watch->drain();
    return ScreenEvent::Changed;
}

}  // namespace platform
