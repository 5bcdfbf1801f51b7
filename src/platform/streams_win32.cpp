#include "platform/streams.hpp"

// A standard stream on Windows is a console, a pipe, a file or a device (NUL), and each is read
// its own way: a pipe has no wait with a deadline, so a bounded read looks at what it holds
// (PeekNamedPipe) and sleeps a little between looks; a console gives text, not bytes, and is
// read a line at a time once its line is whole, so that a read never outlasts its deadline.

#include <windows.h>
#include <winternl.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/wait.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

HANDLE handle_of(Stream stream) {
    const HANDLE handle = ::GetStdHandle(stream == Stream::Input    ? STD_INPUT_HANDLE
                                         : stream == Stream::Output ? STD_OUTPUT_HANDLE
                                                                    : STD_ERROR_HANDLE);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && ::GetConsoleMode(handle, &mode) != 0;
}

// UTF-16 of UTF-8, each ill-formed byte becoming U+FFFD: text for a person, never refused.
std::wstring lossy_utf16(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    if (length > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    }
    return wide;
}

std::string lossy_utf8(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                             nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(std::max(length, 0)), '\0');
    if (length > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), utf8.data(), length, nullptr,
                              nullptr);
    }
    return utf8;
}

// How many bytes at the end of `bytes` begin a UTF-8 sequence that the next write completes.
std::size_t unfinished_tail(std::string_view bytes) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation: look further back
        const std::size_t needs = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return needs > back ? back : 0;
    }
    return 0;
}

bool write_console(HANDLE console, Stream stream, std::string_view bytes) {
    // A character cut between two writes is held back for the next, one stream at a time.
    static std::string unfinished[3];
    std::string& held = unfinished[static_cast<int>(stream)];
    std::string text = std::move(held) + std::string(bytes);
    held = text.substr(text.size() - unfinished_tail(text));
    text.resize(text.size() - held.size());
    const std::wstring wide = lossy_utf16(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
        // In pieces the console takes at once, never splitting a surrogate pair.
        std::size_t piece = std::min<std::size_t>(rest.size(), 8192);
        if (piece < rest.size() && piece > 1 && rest[piece - 1] >= 0xD800 && rest[piece - 1] <= 0xDBFF) --piece;
        DWORD put = 0;
        if (!::WriteConsoleW(console, rest.data(), static_cast<DWORD>(piece), &put, nullptr) || put == 0) return false;
        rest.remove_prefix(std::min<std::size_t>(put, rest.size()));
    }
    return true;
}

// The console's typed text has a line's end as "\r\n"; the bytes we hand on end lines in "\n".
std::string console_text(std::wstring_view typed) {
    std::string text = lossy_utf8(typed);
    std::erase(text, '\r');
    return text;
}

// True when the console holds a whole line (or an end of input) for a read to return at once.
bool console_line_waits(HANDLE console) {
    DWORD count = 0;
    if (!::GetNumberOfConsoleInputEvents(console, &count) || count == 0) return false;
    std::vector<INPUT_RECORD> events(std::min<DWORD>(count, 512));
    DWORD got = 0;
    if (!::PeekConsoleInputW(console, events.data(), static_cast<DWORD>(events.size()), &got)) return false;
    for (DWORD i = 0; i < got; ++i) {
        if (events[i].EventType != KEY_EVENT || !events[i].Event.KeyEvent.bKeyDown) continue;
        const KEY_EVENT_RECORD& key = events[i].Event.KeyEvent;
        if (key.wVirtualKeyCode == VK_RETURN || key.uChar.UnicodeChar == L'\r') return true;
    }
    return false;
}

// One line typed at the console (at most `most` UTF-16 units), "" at its end (Ctrl-Z first).
Result<std::string> console_line(HANDLE console, std::size_t most) {
    std::wstring typed(std::max<std::size_t>(most, 1), L'\0');
    DWORD got = 0;
    if (!::ReadConsoleW(console, typed.data(), static_cast<DWORD>(typed.size()), &got, nullptr)) {
        return std::unexpected(last_error("cannot read standard input"));
    }
    typed.resize(got);
    if (!typed.empty() && typed.front() == L'\x1A') return std::string();
    return console_text(typed);
}

// Whether the other end of a pipe has gone: its writer for our reading end, its reader for our
// writing end. The pipe's own state says so; a pipe that cannot be asked has not gone.
bool pipe_gone(HANDLE pipe) {
    // FilePipeLocalInformation, as the native API gives it.
    struct {
        ULONG NamedPipeType, NamedPipeConfiguration, MaximumInstances, CurrentInstances, InboundQuota,
            ReadDataAvailable, OutboundQuota, WriteQuotaAvailable, NamedPipeState, NamedPipeEnd;
    } local{};
    constexpr ULONG kClosing = 4;          // FILE_PIPE_CLOSING_STATE
    constexpr int kPipeLocalInformation = 24;
    IO_STATUS_BLOCK status{};
    const NTSTATUS asked = ::NtQueryInformationFile(pipe, &status, &local, sizeof local,
                                                    static_cast<FILE_INFORMATION_CLASS>(kPipeLocalInformation));
    return asked >= 0 && local.NamedPipeState == kClosing;
}

bool hung_up(Stream stream) {
    const HANDLE handle = handle_of(stream);
    if (handle == nullptr) return true;
    switch (::GetFileType(handle)) {
        case FILE_TYPE_PIPE: {
            if (stream == Stream::Input) {
                DWORD available = 0;
                if (::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) return false;
                return ::GetLastError() == ERROR_BROKEN_PIPE;
            }
            return pipe_gone(handle);
        }
        case FILE_TYPE_UNKNOWN: return ::GetLastError() != NO_ERROR;
        default: return false;  // a console's close ends the process; a file never hangs up
    }
}

}  // namespace

void prepare_streams() {
    (void)::_setmode(::_fileno(stdin), _O_BINARY);
    (void)::_setmode(::_fileno(stdout), _O_BINARY);
    (void)::_setmode(::_fileno(stderr), _O_BINARY);
}

bool is_terminal(Stream stream) { return is_console(handle_of(stream)); }

bool write_all(Stream stream, std::string_view bytes) {
    const HANDLE handle = handle_of(stream);
    if (handle == nullptr) return false;
    if (is_console(handle)) return write_console(handle, stream, bytes);
    while (!bytes.empty()) {
        DWORD put = 0;
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
        if (!::WriteFile(handle, bytes.data(), piece, &put, nullptr) || put == 0) return false;
        bytes.remove_prefix(put);
    }
    return true;
}

BoundedInput read_input(std::size_t limit, Clock::time_point deadline) {
    BoundedInput input;
    const HANDLE handle = handle_of(Stream::Input);
    const auto ended = [&input](InputEnd end) {
        input.end = end;
        return input;
    };
    if (handle == nullptr) return ended(InputEnd::Failed);
    const DWORD type = ::GetFileType(handle);
    const bool console = is_console(handle);
    char buffer[16 * 1024];
    auto pause = std::chrono::milliseconds(1);
    while (input.text.size() <= limit) {
        DWORD most = sizeof buffer;
        if (console) {
            if (console_line_waits(handle)) {
                auto line = console_line(handle, 4096);
                if (!line) return ended(InputEnd::Failed);
                if (line->empty()) return ended(InputEnd::Ended);
                input.text += *line;
                continue;
            }
        } else if (type == FILE_TYPE_PIPE) {
            DWORD available = 0;
            if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
                return ended(::GetLastError() == ERROR_BROKEN_PIPE ? InputEnd::Ended : InputEnd::Failed);
            }
            most = std::min<DWORD>(available, most);
        }
        if (most > 0 && !console) {
            // A file, a device, or a pipe holding `most` bytes: the read returns at once.
            DWORD got = 0;
            if (!::ReadFile(handle, buffer, most, &got, nullptr)) {
                return ended(::GetLastError() == ERROR_BROKEN_PIPE ? InputEnd::Ended : InputEnd::Failed);
            }
            if (got == 0) return ended(InputEnd::Ended);
            input.text.append(buffer, got);
            pause = std::chrono::milliseconds(1);
            continue;
        }
        const auto now = Clock::now();
        if (now >= deadline) return ended(InputEnd::Late);
        if (console) {
            (void)::WaitForSingleObject(handle, static_cast<DWORD>(std::min<long long>(
                                                    std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(), 16)));
            if (console_line_waits(handle)) continue;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
    return ended(InputEnd::TooLarge);
}

Result<std::string> read_input_piece(std::size_t most) {
    const HANDLE handle = handle_of(Stream::Input);
    if (handle == nullptr) return std::unexpected(error_of("cannot read standard input", ERROR_INVALID_HANDLE));
    // UTF-8 takes at most three bytes for each UTF-16 unit.
    if (is_console(handle)) return console_line(handle, std::max<std::size_t>(most / 3, 1));
    std::string piece(std::min<std::size_t>(most, 1 << 30), '\0');
    DWORD got = 0;
    if (!::ReadFile(handle, piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr)) {
        if (::GetLastError() == ERROR_BROKEN_PIPE) return std::string();
        return std::unexpected(last_error("cannot read standard input"));
    }
    piece.resize(got);
    return piece;
}

// The handle's wait is wait_ready's; a stream's hang-up has no waitable object, so it is
// looked at between slices of that wait.
Result<StreamWait> wait_readable_or_hang_up(const Handle& handle, Stream stream, Clock::time_point deadline) {
    for (;;) {
        if (hung_up(stream)) return StreamWait{.readable = false, .hung_up = true};
        const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
        const auto ready = wait_ready({&handle}, slice);
        if (!ready) return std::unexpected(ready.error());
        if (ready->any()) return StreamWait{.readable = true, .hung_up = hung_up(stream)};
        if (Clock::now() >= deadline) return StreamWait{};
    }
}

}  // namespace platform
