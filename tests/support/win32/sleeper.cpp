// A stand-in agent: sleeps for the seconds its first argument gives; with a second argument it
// first starts a copy of itself that sleeps as long, so that a test sees whether the agent's
// children end with it. Each writes its process id, a line, to the file named by SLEEPER_PIDS.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

void note_pid() {
    wchar_t file[MAX_PATH];
    if (::GetEnvironmentVariableW(L"SLEEPER_PIDS", file, MAX_PATH) == 0) return;
    const HANDLE out = ::CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return;
    const std::string line = std::to_string(::GetCurrentProcessId()) + "\n";
    DWORD wrote = 0;
    (void)::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr);
    ::CloseHandle(out);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const unsigned long seconds = argc > 1 ? std::wcstoul(argv[1], nullptr, 10) : 60;
    if (argc > 2) {
        std::wstring line = L"\"" + std::wstring(argv[0]) + L"\" " + argv[1];
        STARTUPINFOW start{};
        start.cb = sizeof start;
        PROCESS_INFORMATION child{};
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start, &child)) {
            ::CloseHandle(child.hThread);
            ::CloseHandle(child.hProcess);
        }
    }
    note_pid();
    ::Sleep(seconds * 1000);
    return 0;
}
