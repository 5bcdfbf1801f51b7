#include "platform/terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

struct Terminal::Settings {
    termios saved{};
};

Terminal Terminal::detect() {
    Terminal terminal;
    terminal.ours = ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
    auto settings = std::make_shared<Settings>();
    if (terminal.ours && ::tcgetattr(STDIN_FILENO, &settings->saved) == 0) terminal.settings_ = std::move(settings);
    // A process in the background, or whose output goes to a file or a pipe, writes no modes:
    // they would land on somebody else's screen or in a log.
    terminal.draws = ::isatty(STDOUT_FILENO) == 1 && ::tcgetpgrp(STDOUT_FILENO) == ::getpgrp();
    return terminal;
}

void Terminal::take_back() const {
    // Best effort throughout: a terminal that went away (hang-up) has nothing left to restore.
    if (ours) (void)::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    if (draws) {
        // Nothing is left in the command's group to draw after this: it ended with its command.
        std::string_view rest = kScreenReset;
        while (!rest.empty()) {
            const ssize_t put = ::write(STDOUT_FILENO, rest.data(), rest.size());
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(put));
        }
    }
    // After the drawing: TCSADRAIN lets it reach the terminal under the settings it was meant for.
    if (ours && settings_) (void)::tcsetattr(STDIN_FILENO, TCSADRAIN, &settings_->saved);
}

}  // namespace platform
