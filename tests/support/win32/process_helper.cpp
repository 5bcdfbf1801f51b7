// A process for the floor's process tests on Windows, where there is no sh to script one:
//   sleep [WORDS...]    waits (at most 2 minutes), then exits 0
//   exit CODE           exits with CODE (a number, any of Windows' 32 bits)
//   parent FILE         starts `sleep` as a child of its own, writes that child's id and a line
//                       end to FILE, then sleeps
//   asked FILE          holds its signals (SignalScope), writes its own id to FILE, and waits (at
//                       most 1 minute) for a request to end: exits 143 when one came, else 2
#include <windows.h>

#include <chrono>
#include <string>

#include "platform/signals.hpp"
#include "platform/utf16.hpp"

namespace {

constexpr DWORD kSleep = 120'000;

bool write_line(const wchar_t* file, unsigned long number) {
    const std::string text = std::to_string(number) + "\n";
    // Made whole under another name, then moved into place: the test reads it only once complete.
    const std::wstring partial = std::wstring(file) + L".part";
    HANDLE out = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    DWORD wrote = 0;
    const bool ok = ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) && wrote == text.size();
    ::CloseHandle(out);
    return ok && ::MoveFileExW(partial.c_str(), file, MOVEFILE_REPLACE_EXISTING);
}

int parent(const wchar_t* file) {
    wchar_t self[MAX_PATH + 1] = {};
    if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 3;
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return 4;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    if (!write_line(file, info.dwProcessId)) return 5;
    ::Sleep(kSleep);
    return 0;
}

int asked(const wchar_t* file) {
    platform::SignalScope scope;
    auto queue = platform::SignalQueue::open();
    if (!queue) return 3;
    if (!write_line(file, ::GetCurrentProcessId())) return 5;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
        if (::WaitForSingleObject(queue->readable().get(), 1000) != WAIT_OBJECT_0) continue;
        for (const platform::Signal signal : queue->read()) {
            if (signal == platform::Signal::Terminate) return platform::status_of(signal);
        }
    }
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring what = argc > 1 ? argv[1] : L"";
    if (what == L"sleep") {
        ::Sleep(kSleep);
        return 0;
    }
    if (what == L"exit" && argc > 2) ::ExitProcess(static_cast<UINT>(std::stoul(argv[2])));
    if (what == L"parent" && argc > 2) return parent(argv[2]);
    if (what == L"asked" && argc > 2) return asked(argv[2]);
    return 64;
}
