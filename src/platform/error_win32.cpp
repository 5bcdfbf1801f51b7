/*
 * Turns a Windows error code into an Error: error_of picks the kind from the code and takes the
 * description from system_words. last_error feeds it the calling thread's last error, so it must
 * come before another Windows call can replace that.
 */
#include "platform/error.hpp"

#include <windows.h>

#include <string>

#include "platform/utf16.hpp"

namespace platform {
namespace {

// Windows' own words for the code, without the line end and full stop it ends them with.
std::string system_words(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system makes the buffer and writes its address into `buffer`, hence
    // the cast; LocalFree must release it. IGNORE_INSERTS is needed because no arguments are given
    // for placeholders in the text.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring words = length > 0 && buffer ? std::wstring(buffer, length) : std::wstring();
    if (buffer) ::LocalFree(buffer);
    // "Access is denied.\r\n" loses its line feed, carriage return and full stop, in that order.
    while (!words.empty() && (words.back() == L'\r' || words.back() == L'\n' || words.back() == L' ' ||
                              words.back() == L'.')) {
        words.pop_back();
    }
    auto text = utf8_of(words);
    // A code without a system text, or with one that does not convert, still shows its number, as
    // in "error 5".
    if (!text || text->empty()) return "error " + std::to_string(code);
    return *text;
}

}  // namespace

// On Windows the code is a Windows error code (GetLastError's), not an errno.
Error error_of(std::string_view what, int code) {
    Fail kind = Fail::Other;
    switch (static_cast<DWORD>(code)) {
        case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_DRIVE: kind = Fail::NotFound; break;
        case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: kind = Fail::Exists; break;
        case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION: case ERROR_BUSY: kind = Fail::Busy; break;
        case ERROR_DIRECTORY: kind = Fail::NotDirectory; break;
        case ERROR_CANT_RESOLVE_FILENAME: kind = Fail::IsLink; break;
        case ERROR_DIR_NOT_EMPTY: kind = Fail::NotEmpty; break;
        case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL: kind = Fail::Full; break;
        default: break;
    }
    return Error{kind, std::string(what) + ": " + system_words(static_cast<DWORD>(code)), code};
}

Error last_error(std::string_view what) { return error_of(what, static_cast<int>(::GetLastError())); }

}  // namespace platform
