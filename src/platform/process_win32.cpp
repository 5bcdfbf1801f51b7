#include "platform/process.hpp"

#include <windows.h>
#include <winternl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/detail_win32_signals.hpp"
#include "platform/utf16.hpp"

namespace platform {
namespace {

using std::chrono::system_clock;

// As on Linux: a record's file time and a start time read apart may disagree by a little; a
// process that merely took a freed id cannot start within this allowance of the record, since
// the recorded process had to end first and the id come round again.
constexpr auto kClockAllowance = std::chrono::milliseconds(50);

// FILETIMEs count 100 ns from 1601-01-01; the system clock counts from 1970-01-01.
constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;

// Id 0 is the idle process of the system, never one of ours or anybody's.
bool names_one_process(Pid pid) { return pid != 0; }

// Closes the held HANDLE (OpenProcess' and others' null for none).
struct Closer {
    void operator()(void* handle) const {
        if (handle != nullptr) ::CloseHandle(handle);
    }
};
using Owned = std::unique_ptr<void, Closer>;

// Never inherited: the floor's handles are passed to children only on purpose.
Owned open_process(Pid pid, DWORD access) {
    if (!names_one_process(pid)) return Owned();
    return Owned(::OpenProcess(access, FALSE, pid));
}

// A zero wait: an ended process whose object lives on (somebody still holds a handle on it) can
// still be opened, but it is signalled. A failed wait proves nothing, so counts as ended.
bool has_ended(HANDLE process) { return ::WaitForSingleObject(process, 0) != WAIT_TIMEOUT; }

std::optional<std::uint64_t> creation_of(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

system_clock::time_point wall_clock_of(std::uint64_t filetime) {
    const auto since_epoch = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(
        static_cast<std::int64_t>(filetime) - static_cast<std::int64_t>(kFiletimeUnixEpoch));
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

// Ask: the event the target's SignalScope made. Our handle on the target keeps its id from
// being given to another process, and the target has not ended, so an event of that name is
// the target's own (one made before by an ended process of that id is refused by the target's
// SignalScope, which then makes none, and the target is not asked). A target without the event
// cannot be asked: nothing is done.
bool deliver(HANDLE process, Pid pid, Ending how) {
    if (how == Ending::Force) return ::TerminateProcess(process, 1) != 0;
    const Owned event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, detail::end_event_name(pid).c_str()));
    if (!event || has_ended(process)) return false;
    return ::SetEvent(event.get()) != 0;
}

// The handle the proof and the signal both go through: querying, waiting and ending.
constexpr DWORD kSignalAccess = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE;

// Walks a snapshot of every process; `each` returns true to stop.
template <typename Each>
void each_process(Each&& each) {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    const Owned held(snapshot);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (each(entry)) return;
    }
}

std::vector<std::string> split_block(const wchar_t* block) {
    std::vector<std::string> words;
    if (block == nullptr) return words;
    for (const wchar_t* at = block; *at != L'\0';) {
        const std::wstring_view entry(at);
        at += entry.size() + 1;
        // The hidden per-drive current directories (=C:=C:\...) are no NAME=value words.
        if (entry.front() == L'=') continue;
        if (auto text = utf8_of(entry)) words.push_back(std::move(*text));
    }
    return words;
}

std::optional<std::vector<std::string>> words_of_line(const wchar_t* line) {
    int count = 0;
    wchar_t** split = ::CommandLineToArgvW(line, &count);
    if (split == nullptr) return std::nullopt;
    std::vector<std::string> words;
    for (int i = 0; i < count; ++i) {
        auto word = utf8_of(split[i]);
        if (!word) {
            ::LocalFree(split);
            return std::nullopt;
        }
        words.push_back(std::move(*word));
    }
    ::LocalFree(split);
    return words;
}

// The token user's SID of a process, as bytes; empty when it cannot be read.
std::string user_sid_of(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    const Owned held(token);
    DWORD size = 0;
    (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::string buffer(size, '\0');
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(sid)) return {};
    return std::string(static_cast<const char*>(sid), ::GetLengthSid(sid));
}

using QueryInformation = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

QueryInformation query_information() {
    static const auto query = reinterpret_cast<QueryInformation>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    return query;
}

// A command line is at most 32767 characters: every buffer here is bounded by that.
constexpr ULONG kLongestLine = 32767 * sizeof(wchar_t);

// Another process's command line, as Windows keeps it for it (Windows 8.1 and later):
// ProcessCommandLineInformation, a UNICODE_STRING followed by its text.
constexpr auto kProcessCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);

std::optional<std::wstring> asked_command_line(Pid pid) {
    const auto query = query_information();
    const Owned process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    if (query == nullptr || !process) return std::nullopt;
    ULONG size = 0;
    (void)query(process.get(), kProcessCommandLineInformation, nullptr, 0, &size);
    if (size < sizeof(UNICODE_STRING) || size > sizeof(UNICODE_STRING) + kLongestLine + 16) return std::nullopt;
    auto buffer = std::make_unique<ULONG_PTR[]>(size / sizeof(ULONG_PTR) + 1);
    if (query(process.get(), kProcessCommandLineInformation, buffer.get(), size, &size) < 0) return std::nullopt;
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.get());
    if (text->Buffer == nullptr || text->Length > kLongestLine) return std::wstring();
    return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
}

// Where that is not known (Wine 8 answers STATUS_INVALID_INFO_CLASS), the line is read from the
// process's memory, where its parameters block keeps it: needs more access to the process.
std::optional<std::wstring> read_command_line(Pid pid) {
    const auto query = query_information();
    const Owned process = open_process(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
    if (query == nullptr || !process) return std::nullopt;
    const auto read = [&](const void* at, void* into, SIZE_T size) {
        SIZE_T got = 0;
        return ::ReadProcessMemory(process.get(), at, into, size, &got) && got == size;
    };
    PROCESS_BASIC_INFORMATION basic{};
    if (query(process.get(), ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
        basic.PebBaseAddress == nullptr)
        return std::nullopt;
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (!read(basic.PebBaseAddress, &peb, sizeof peb) || peb.ProcessParameters == nullptr ||
        !read(peb.ProcessParameters, &parameters, sizeof parameters))
        return std::nullopt;
    const UNICODE_STRING& line = parameters.CommandLine;
    if (line.Length > kLongestLine || line.Length % sizeof(wchar_t) != 0) return std::nullopt;
    std::wstring text(line.Length / sizeof(wchar_t), L'\0');
    if (!text.empty() && !read(line.Buffer, text.data(), line.Length)) return std::nullopt;
    return text;
}

}  // namespace

// Departs from what Windows itself counts as a process: one that has ended but whose object
// lives on (a handle on it still open, ours or anybody's) can still be opened, and is dead here,
// as a zombie is on Linux (the zero wait). A process we may not query counts as not ours.
bool pid_alive(Pid pid) {
    const Owned process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
    return process && !has_ended(process.get());
}

void terminate_pid(Pid pid) {
    const Owned process = open_process(pid, PROCESS_TERMINATE);
    if (process) (void)::TerminateProcess(process.get(), 1);  // no result to give: callers ask pid_alive
}

std::optional<system_clock::time_point> process_start_time(Pid pid) {
    const Owned process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    if (!process) return std::nullopt;
    const auto created = creation_of(process.get());
    if (!created) return std::nullopt;
    return wall_clock_of(*created);
}

// On Windows the "ticks" are the process's creation time as a FILETIME, in 100 ns units from
// 1601: exact, and never the same for two starts of a process under one id.
std::optional<std::uint64_t> process_start_ticks(Pid pid) {
    const Owned process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    return process ? creation_of(process.get()) : std::nullopt;
}

// One handle, opened first: the start is read through it, and the signal goes through it (or,
// to ask, to the event of the process it keeps from ending unseen), so an id given to another
// process meanwhile is never hit: Windows gives no id away while a handle on its process is open.
bool signal_if_started_at(Pid pid, std::uint64_t ticks, Ending how) {
    const Owned process = open_process(pid, kSignalAccess);
    if (!process || creation_of(process.get()) != ticks || has_ended(process.get())) return false;
    return deliver(process.get(), pid, how);
}

bool signal_if_started_by(Pid pid, system_clock::time_point written, Ending how) {
    const Owned process = open_process(pid, kSignalAccess);
    if (!process) return false;
    const auto created = creation_of(process.get());
    if (!created || has_ended(process.get()) || wall_clock_of(*created) > written + kClockAllowance) return false;
    return deliver(process.get(), pid, how);
}

Handle end_of(Pid pid) {
    return Handle(names_one_process(pid) ? ::OpenProcess(SYNCHRONIZE, FALSE, pid) : kNoHandle);
}
Pid self_pid() { return static_cast<Pid>(::GetCurrentProcessId()); }

Pid parent_pid() { return parent_of(self_pid()).value_or(0); }

// Windows keeps the id of the process that started this one, never updated: once that parent
// has ended, the id may name another process.
std::optional<Pid> parent_of(Pid pid) {
    if (!names_one_process(pid)) return std::nullopt;
    std::optional<Pid> parent;
    each_process([&](const PROCESSENTRY32W& entry) {
        if (entry.th32ProcessID != pid) return false;
        parent = static_cast<Pid>(entry.th32ParentProcessID);
        return true;
    });
    return parent;
}

// Windows keeps one command line per process, split into words here as the C runtime of a
// program would (CommandLineToArgvW); a program with its own rules may read its words otherwise.
std::optional<std::vector<std::string>> arguments_of(Pid pid) {
    if (!names_one_process(pid)) return std::nullopt;
    if (pid == self_pid()) return words_of_line(::GetCommandLineW());
    auto line = asked_command_line(pid);
    if (!line) line = read_command_line(pid);
    if (!line) return std::nullopt;
    if (line->empty()) return std::vector<std::string>{};  // CommandLineToArgvW would give our own path
    return words_of_line(line->c_str());
}

// Another process's environment could only be read from its memory: none on Windows.
std::vector<std::string> environment_of(Pid pid) {
    if (pid == self_pid()) return own_environment();
    return {};
}

std::vector<std::string> own_environment() {
    wchar_t* block = ::GetEnvironmentStringsW();
    std::vector<std::string> words = split_block(block);
    if (block != nullptr) ::FreeEnvironmentStringsW(block);
    return words;
}

// Both copies: Windows' own (GetEnvironmentStringsW, what children get) and the C runtime's
// (what getenv reads). The C runtime cannot hold an empty value (it removes the variable), so
// there an empty variable reads as unset, while children get it empty.
void set_variable(const std::string& name, const std::string& value) {
    const auto wide_name = utf16_of(name);
    const auto wide_value = utf16_of(value);
    if (!wide_name || !wide_value || wide_name->empty()) return;
    (void)::_wputenv_s(wide_name->c_str(), wide_value->c_str());
    (void)::SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str());
}

void remove_variable(const std::string& name) {
    const auto wide_name = utf16_of(name);
    if (!wide_name || wide_name->empty()) return;
    (void)::_wputenv_s(wide_name->c_str(), L"");
    (void)::SetEnvironmentVariableW(wide_name->c_str(), nullptr);
}

// The user a process's token names, against ours; one we may not query is not ours.
bool runs_as_me(Pid pid) {
    const Owned process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
    if (!process) return false;
    static const std::string mine = user_sid_of(::GetCurrentProcess());
    const std::string theirs = user_sid_of(process.get());
    return !mine.empty() && theirs == mine;
}

std::vector<Pid> all_processes() {
    std::vector<Pid> found;
    each_process([&](const PROCESSENTRY32W& entry) {
        if (names_one_process(entry.th32ProcessID)) found.push_back(static_cast<Pid>(entry.th32ProcessID));
        return false;
    });
    return found;
}

// Windows has no way to ask which process holds a lock on a file: never known here.
std::optional<Pid> lock_holder(const std::filesystem::path&) { return std::nullopt; }

Result<std::filesystem::path> self_executable() {
    // Paths may be longer than MAX_PATH: grown until the name fits, bounded by the longest path.
    for (DWORD size = MAX_PATH; size <= 32768 * 2; size *= 2) {
        std::wstring buffer(size, L'\0');
        const DWORD got = ::GetModuleFileNameW(nullptr, buffer.data(), size);
        if (got == 0) return std::unexpected(last_error("cannot find this program's own path"));
        if (got < size) {
            buffer.resize(got);
            return std::filesystem::path(buffer);
        }
    }
    return std::unexpected(error_of("cannot find this program's own path", ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace platform
