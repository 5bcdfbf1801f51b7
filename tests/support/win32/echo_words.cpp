// Prints its arguments, one a line, as UTF-8 bytes on standard output: what a command line
// became once split, for the tests of the Git Bash stand-in and of hooks under Wine.
#include <windows.h>

#include <string>

#include "platform/utf16.hpp"

int wmain(int argc, wchar_t** argv) {
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const auto word = platform::utf8_of(argv[i]);
        if (!word) return 2;
        out += *word + "\n";
    }
    DWORD wrote = 0;
    return ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &wrote, nullptr) &&
                   wrote == out.size()
               ? 0
               : 1;
}
