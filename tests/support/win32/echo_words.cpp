// Prints its arguments, one a line, as UTF-8 bytes on standard output: what a command line
// became once split, for the tests of the Git Bash stand-in, of hooks and of run_program under
// Wine. Two settings in its environment make it a program that fails or one that hangs:
//   ECHO_WORDS_STATUS=N  says "failing" on standard error and exits with N;
//   ECHO_WORDS_HOLD=FILE holds FILE open, shared with nobody, and waits a minute before ending,
//                        so that a test can tell whether it was ended (the file is free again).
#include <windows.h>

#include <string>

#include "platform/utf16.hpp"

namespace {

std::wstring setting(const wchar_t* name) {
    wchar_t value[1024];
    const DWORD length = ::GetEnvironmentVariableW(name, value, 1024);
    return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

bool put(DWORD which, const std::string& bytes) {
    DWORD wrote = 0;
    return ::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) &&
           wrote == bytes.size();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const auto word = platform::utf8_of(argv[i]);
        if (!word) return 2;
        out += *word + "\n";
    }
    if (!put(STD_OUTPUT_HANDLE, out)) return 1;
    if (const std::wstring hold = setting(L"ECHO_WORDS_HOLD"); !hold.empty()) {
        const HANDLE held = ::CreateFileW(hold.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (held == INVALID_HANDLE_VALUE) return 3;
        ::Sleep(60'000);
        ::CloseHandle(held);
    }
    if (const std::wstring status = setting(L"ECHO_WORDS_STATUS"); !status.empty()) {
        (void)put(STD_ERROR_HANDLE, "failing\n");
        return std::stoi(status);
    }
    return 0;
}
