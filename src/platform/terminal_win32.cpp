#include "platform/terminal.hpp"

#include <windows.h>

// On Windows the terminal is the console this process is attached to. A command started from
// here shares it (there is no foreground to hand over): what is saved and given back is the
// console's input and output modes, which a full-screen program changes (line input and echo
// off, virtual terminal input and output on) and leaves behind when it is ended.

namespace platform {

struct Terminal::Settings {
    DWORD input_mode = 0;
    DWORD output_mode = 0;
    bool input_saved = false;
    bool output_saved = false;
};

Terminal Terminal::detect() {
    Terminal terminal;
    auto settings = std::make_shared<Settings>();
    // GetConsoleMode succeeds only on a console handle: a pipe or a file is no terminal.
    settings->input_saved = ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &settings->input_mode) != 0;
    settings->output_saved = ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &settings->output_mode) != 0;
    terminal.ours = settings->input_saved;
    terminal.draws = settings->output_saved;
    if (terminal.ours || terminal.draws) terminal.settings_ = std::move(settings);
    return terminal;
}

void Terminal::take_back() const {
    if (!settings_) return;
    // Best effort throughout: a console that went away has nothing left to restore.
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (draws && settings_->output_saved) {
        // The reset is escape sequences: written only where the console reads them as such, with
        // virtual terminal processing on for the write even when we found it off (a command that
        // drew there turned it on for itself). A console too old for it is left as it is.
        if (::SetConsoleMode(output, settings_->output_mode | ENABLE_PROCESSED_OUTPUT |
                                         ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
            std::string_view rest = kScreenReset;
            while (!rest.empty()) {
                DWORD put = 0;
                if (!::WriteFile(output, rest.data(), static_cast<DWORD>(rest.size()), &put, nullptr) || put == 0) break;
                rest.remove_prefix(put);
            }
        }
        (void)::SetConsoleMode(output, settings_->output_mode);
    }
    if (ours && settings_->input_saved) (void)::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), settings_->input_mode);
}

}  // namespace platform
