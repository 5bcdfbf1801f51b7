#include "platform/child.hpp"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/detail_win32_signals.hpp"
#include "platform/utf16.hpp"

// A command on Windows: started with CreateProcessW, sharing our console and standard handles,
// inside a job object of its own that ends it and everything it starts when the job's last
// handle closes (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE): ours, never inherited, closed when the
// command is reaped or this process ends, however it ends. That is this system's process group,
// and its tie to the starter: Windows ties it to the starting process rather than the thread.
//
// Our children's process handles are kept in a table until reaped; a thread-pool wait on each
// reports its end as Signal::ChildEnded. Windows keeps a process's id from reuse while a handle
// on it is open, so an unreaped child's id is ours, as on POSIX.

namespace platform {
namespace {

constexpr std::string_view kFailure = "cannot start";

// How long reap waits for a child that was ended, before it gives up on it: ending a job is
// not instant, but it never takes long.
constexpr DWORD kReapLimit = 30'000;

// What kill_group leaves as the status: what SIGKILL leaves on POSIX, so a status reads the
// same on both systems.
constexpr UINT kKilledStatus = 128 + 9;

struct Child {
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    HANDLE watch = nullptr;     // the thread-pool wait reporting its end
    bool own_group = false;     // started with CREATE_NEW_PROCESS_GROUP: Ctrl-Break can be sent to it
    bool console_lent = false;  // it has Ctrl-C and Ctrl-Break while it runs
};

struct Children {
    std::mutex mutex;
    std::map<Pid, Child> table;
};

Children& children() {
    static Children made;
    return made;
}

void CALLBACK on_child_end(void*, BOOLEAN) { detail::push_signal(Signal::ChildEnded); }

bool ends_with_ci(std::wstring_view text, std::wstring_view end) {
    if (text.size() < end.size()) return false;
    return std::equal(end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()),
                      [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); });
}

std::wstring variable(const wchar_t* name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name, value.data(), size);
    value.resize(got < size ? got : 0);
    return value;
}

std::vector<std::wstring> split_list(const std::wstring& list) {
    std::vector<std::wstring> items;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t end = std::min(list.find(L';', at), list.size());
        std::wstring item = list.substr(at, end - at);
        at = end + 1;
        // A PATH entry may be quoted (it holds a ';'): the quotes are no part of the folder.
        std::erase(item, L'"');
        if (!item.empty()) items.push_back(std::move(item));
    }
    return items;
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// In one folder (or as a path): the name as it is when it has an extension, else with each of
// PATHEXT's in turn, as cmd.exe tries them.
std::optional<std::wstring> try_extensions(const std::wstring& base, const std::vector<std::wstring>& extensions) {
    const std::size_t last = base.find_last_of(L"\\/:");
    const std::size_t dot = base.rfind(L'.');
    if (dot != std::wstring::npos && (last == std::wstring::npos || dot > last) && is_file(base)) return base;
    for (const std::wstring& extension : extensions) {
        if (is_file(base + extension)) return base + extension;
    }
    return std::nullopt;
}

// The program as cmd.exe would find it: a name with a folder in it as it is, else the first
// match in this process's PATH, each with PATHEXT's extensions (CreateProcessW alone tries
// .exe only, and would look in our own folder, the current one and the system's first; a
// command here means what it means at a prompt, less the current folder, as on POSIX).
Result<std::wstring> resolve_program(const std::string& name) {
    const auto wide = utf16_of(name);
    if (!wide || wide->empty()) return std::unexpected(error_of(kFailure, ERROR_FILE_NOT_FOUND));
    std::wstring extensions_list = variable(L"PATHEXT");
    if (extensions_list.empty()) extensions_list = L".COM;.EXE;.BAT;.CMD";
    const std::vector<std::wstring> extensions = split_list(extensions_list);
    if (wide->find_first_of(L"\\/:") != std::wstring::npos) {
        if (auto found = try_extensions(*wide, extensions)) return *found;
        return std::unexpected(error_of(kFailure, ERROR_FILE_NOT_FOUND));
    }
    for (std::wstring folder : split_list(variable(L"PATH"))) {
        if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
        if (auto found = try_extensions(folder + *wide, extensions)) return *found;
    }
    return std::unexpected(error_of(kFailure, ERROR_FILE_NOT_FOUND));
}

bool is_batch(const std::wstring& program) { return ends_with_ci(program, L".cmd") || ends_with_ci(program, L".bat"); }

std::wstring system_cmd() {
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT got = ::GetSystemDirectoryW(folder, MAX_PATH);
    return (got > 0 && got < MAX_PATH ? std::wstring(folder, got) : std::wstring(L"C:\\Windows\\System32")) + L"\\cmd.exe";
}

// The environment block CreateProcessW takes: NAME=value words, each ended by a NUL, sorted by
// name without regard to case as Windows expects, and a NUL after the last.
Result<std::wstring> environment_block(const std::vector<std::string>& env) {
    std::vector<std::wstring> words;
    for (const std::string& word : env) {
        auto wide = utf16_of(word);
        if (!wide || wide->find(L'\0') != std::wstring::npos)
            return std::unexpected(error_of(kFailure, ERROR_BAD_ENVIRONMENT));
        words.push_back(std::move(*wide));
    }
    const auto name_of = [](const std::wstring& word) {
        // A name may begin with '=' (the per-drive folders): its own '=' comes after.
        return std::wstring_view(word).substr(0, word.find(L'=', 1));
    };
    std::ranges::stable_sort(words, [&](const std::wstring& a, const std::wstring& b) {
        const auto x = name_of(a), y = name_of(b);
        return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()),
                                      TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const std::wstring& word : words) block += word + L'\0';
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// The standard handles a child is given, made inheritable and listed as the only handles it
// inherits (PROC_THREAD_ATTRIBUTE_HANDLE_LIST): every other handle of ours stays ours.
class Inherited {
  public:
    explicit Inherited(std::vector<HANDLE> handles) {
        for (HANDLE handle : handles) {
            if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
            if (std::ranges::find(list_, handle) != list_.end()) continue;  // listed twice is refused
            if (::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) list_.push_back(handle);
        }
        if (list_.empty()) return;
        SIZE_T size = 0;
        (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
            storage_.clear();
            return;
        }
        if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list_.data(),
                                         list_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            ::DeleteProcThreadAttributeList(attributes);
            storage_.clear();
        }
    }
    ~Inherited() {
        if (!storage_.empty()) ::DeleteProcThreadAttributeList(attributes());
    }
    Inherited(const Inherited&) = delete;
    Inherited& operator=(const Inherited&) = delete;

    // Whether the child inherits at all: not when there is nothing to pass.
    bool any() const { return !list_.empty(); }
    // The list limiting what it inherits; null when none could be made, and then it inherits
    // every inheritable handle, which the floor never makes but for this.
    LPPROC_THREAD_ATTRIBUTE_LIST attributes() {
        return storage_.empty() ? nullptr : reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

  private:
    std::vector<HANDLE> list_;
    std::vector<char> storage_;
};

// CreateProcessW for `command`: a batch file through cmd.exe, anything else directly.
Result<PROCESS_INFORMATION> create(const std::vector<std::string>& command, const wchar_t* env_block, DWORD flags,
                                   HANDLE in, HANDLE out, HANDLE err) {
    auto program = resolve_program(command[0]);
    if (!program) return std::unexpected(program.error());
    std::optional<std::wstring> line;
    std::wstring application = *program;
    if (is_batch(*program)) {
        line = batch_command_line(*program, std::vector<std::string>(command.begin() + 1, command.end()));
        application = system_cmd();
    } else {
        line = windows_command_line(command);
    }
    if (!line) return std::unexpected(error_of(kFailure, ERROR_BAD_ARGUMENTS));

    Inherited inherited({in, out, err});
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    if (inherited.attributes() != nullptr) {
        startup.lpAttributeList = inherited.attributes();
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line: a copy of its own.
    std::wstring writable = *line;
    if (!::CreateProcessW(application.c_str(), writable.data(), nullptr, nullptr, inherited.any() ? TRUE : FALSE,
                          flags, const_cast<wchar_t*>(env_block), nullptr, &startup.StartupInfo, &info)) {
        return std::unexpected(last_error(kFailure));
    }
    return info;
}

HANDLE make_job() {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        ::CloseHandle(job);
        return nullptr;
    }
    return job;
}

int status_of_exit(DWORD code) {
    // A process that a console's Ctrl-C or Ctrl-Break ended by default.
    if (code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) return status_of(Signal::Interrupt);
    return static_cast<int>(code);
}

// Takes the child out of the table, its status read; the job's closing ends whatever the
// command left running, as the end of the starter would.
int forget(const Child& child) {
    if (child.watch != nullptr) (void)::UnregisterWaitEx(child.watch, INVALID_HANDLE_VALUE);
    DWORD code = 1;
    if (!::GetExitCodeProcess(child.process, &code) || code == STILL_ACTIVE) code = 1;
    ::CloseHandle(child.process);
    if (child.job != nullptr) ::CloseHandle(child.job);
    if (child.console_lent) detail::lend_console(-1);
    return status_of_exit(code);
}

bool needs_quotes(std::wstring_view word) {
    return word.empty() || word.find_first_of(L" \t\n\v\"") != std::wstring_view::npos;
}

}  // namespace

std::optional<std::wstring> windows_command_line(const std::vector<std::string>& words) {
    std::wstring line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto word = utf16_of(words[i]);
        if (!word || word->find(L'\0') != std::wstring::npos) return std::nullopt;
        if (i == 0) {
            // The program's name is read up to the next blank, or between quotes with no escape:
            // a quote cannot be in it (nor is one in a Windows file name).
            if (word->find(L'"') != std::wstring::npos) return std::nullopt;
            line += needs_quotes(*word) ? L"\"" + *word + L"\"" : *word;
            continue;
        }
        line += L' ';
        if (!needs_quotes(*word)) {
            line += *word;
            continue;
        }
        // Backslashes are plain unless they come before a quote: there, 2n of them are n, and
        // 2n + 1 are n and a quote that is text. So a run before a quote (or before the closing
        // quote) is doubled, and a quote that is text gets one more.
        line += L'"';
        std::size_t backslashes = 0;
        for (const wchar_t c : *word) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            if (c == L'"') {
                line.append(backslashes * 2 + 1, L'\\');
            } else {
                line.append(backslashes, L'\\');
            }
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

// cmd.exe /s /c "...": the outer quotes are dropped and the rest read as one command. Inside a
// quoted word cmd.exe takes its special characters (& | < > ^ ( ) and the blanks) as text, but
// still expands %NAME% and cannot hold a quote; delayed expansion (!) is turned off with /v:off.
// So a word with anything but plain letters is quoted, and a word with %, a quote or a line
// break is refused: no quoting makes cmd.exe read it as text.
std::optional<std::wstring> batch_command_line(const std::wstring& script, const std::vector<std::string>& arguments) {
    const auto word_of = [](std::wstring_view word) -> std::optional<std::wstring> {
        if (word.find_first_of(std::wstring_view(L"\"%\r\n\0", 5)) != std::wstring_view::npos) return std::nullopt;
        const bool plain = !word.empty() && std::ranges::all_of(word, [](wchar_t c) {
            return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                   std::wstring_view(L"-_.:/\\+").find(c) != std::wstring_view::npos;
        });
        return plain ? std::wstring(word) : L"\"" + std::wstring(word) + L"\"";
    };
    auto script_word = word_of(script);
    if (!script_word) return std::nullopt;
    // The script's name always quoted, so that cmd.exe never reads it as one of its own commands.
    std::wstring line = L"/e:on /v:off /d /s /c \"\"" + script + L"\"";
    for (const std::string& argument : arguments) {
        const auto wide = utf16_of(argument);
        if (!wide) return std::nullopt;
        const auto word = word_of(*wide);
        if (!word) return std::nullopt;
        line += L' ' + *word;
    }
    line += L'"';
    // The program's own name first, as every command line begins.
    return L"cmd.exe " + line;
}

Result<Pid> start_command(const std::vector<std::string>& command, const std::vector<std::string>& env,
                          const Terminal& terminal) {
    const auto block = environment_block(env);
    if (!block) return std::unexpected(block.error());
    HANDLE job = make_job();
    if (job == nullptr) return std::unexpected(last_error(kFailure));
    // A command given the console takes Ctrl-C and Ctrl-Break there itself, in our group as a
    // foreground group would on POSIX (a new group would start with Ctrl-C turned off); any
    // other is a group of its own, which Ctrl-Break can be sent to.
    const bool lend = terminal.ours;
    DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (!lend) flags |= CREATE_NEW_PROCESS_GROUP;
    auto info = create(command, block->c_str(), flags, ::GetStdHandle(STD_INPUT_HANDLE),
                       ::GetStdHandle(STD_OUTPUT_HANDLE), ::GetStdHandle(STD_ERROR_HANDLE));
    if (!info) {
        ::CloseHandle(job);
        return std::unexpected(info.error());
    }
    // In the job before it runs a single instruction, so nothing it starts escapes it.
    if (!::AssignProcessToJobObject(job, info->hProcess)) {
        const Error error = last_error(kFailure);
        (void)::TerminateProcess(info->hProcess, 1);
        (void)::WaitForSingleObject(info->hProcess, kReapLimit);
        ::CloseHandle(info->hThread);
        ::CloseHandle(info->hProcess);
        ::CloseHandle(job);
        return std::unexpected(error);
    }
    Child child{info->hProcess, job, nullptr, !lend, lend};
    if (!::RegisterWaitForSingleObject(&child.watch, info->hProcess, on_child_end, nullptr, INFINITE,
                                       WT_EXECUTEONLYONCE)) {
        child.watch = nullptr;  // its end is still seen by child_state and reap_ended
    }
    if (lend) detail::lend_console(1);
    const Pid pid = static_cast<Pid>(info->dwProcessId);
    {
        Children& all = children();
        const std::lock_guard lock(all.mutex);
        all.table[pid] = child;
    }
    (void)::ResumeThread(info->hThread);
    ::CloseHandle(info->hThread);
    return pid;
}

Result<Pid> start_helper(const std::vector<std::string>& command) {
    SECURITY_ATTRIBUTES passed{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};  // for the handle list only
    HANDLE null_device = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &passed, OPEN_EXISTING, 0, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) return std::unexpected(last_error(kFailure));
    auto info = create(command, nullptr, CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, null_device, null_device,
                       null_device);
    ::CloseHandle(null_device);
    if (!info) return std::unexpected(info.error());
    ::CloseHandle(info->hThread);
    ::CloseHandle(info->hProcess);
    return static_cast<Pid>(info->dwProcessId);
}

ChildState child_state(Pid child) {
    Children& all = children();
    const std::lock_guard lock(all.mutex);
    const auto found = all.table.find(child);
    if (found == all.table.end()) return ChildState::NotOurs;
    return ::WaitForSingleObject(found->second.process, 0) == WAIT_OBJECT_0 ? ChildState::Ended : ChildState::Running;
}

void signal_group(Pid leader, Signal signal) {
    if (signal == Signal::ChildEnded) return;  // no request to anybody
    Children& all = children();
    const std::lock_guard lock(all.mutex);
    const auto found = all.table.find(leader);
    if (found == all.table.end()) return;
    const Child& child = found->second;
    if (::WaitForSingleObject(child.process, 0) == WAIT_OBJECT_0) {
        // The command has ended: what it left in its job has nothing to be asked through, and ends.
        (void)::TerminateJobObject(child.job, static_cast<UINT>(status_of(signal)));
        return;
    }
    // A command of ours that watches for a request to end (it has a SignalScope) is asked, and
    // may tidy up as on POSIX; one in a group of its own gets Ctrl-Break, a console's request.
    if (signal != Signal::Interrupt) {
        HANDLE asked = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, detail::end_event_name(leader).c_str());
        if (asked != nullptr) {
            const bool set = ::SetEvent(asked) != 0;
            ::CloseHandle(asked);
            if (set) return;
        }
    }
    // Ctrl-C cannot be sent to one group (Windows delivers it to every process on the console or
    // none), so an interrupt goes as Ctrl-Break too.
    if (child.own_group && ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, leader)) return;
    // Nothing to ask it through: the group ends at once, with the status the signal would leave.
    (void)::TerminateJobObject(child.job, static_cast<UINT>(status_of(signal)));
}

void kill_group(Pid leader) {
    Children& all = children();
    const std::lock_guard lock(all.mutex);
    const auto found = all.table.find(leader);
    if (found != all.table.end()) (void)::TerminateJobObject(found->second.job, kKilledStatus);
}

std::optional<Ended> reap_ended() {
    Children& all = children();
    std::unique_lock lock(all.mutex);
    for (auto at = all.table.begin(); at != all.table.end(); ++at) {
        if (::WaitForSingleObject(at->second.process, 0) != WAIT_OBJECT_0) continue;
        const Pid pid = at->first;
        const Child child = at->second;
        all.table.erase(at);
        lock.unlock();
        return Ended{pid, forget(child)};
    }
    return std::nullopt;
}

int reap(Pid child) {
    Children& all = children();
    std::unique_lock lock(all.mutex);
    const auto found = all.table.find(child);
    if (found == all.table.end()) return 0;
    const Child held = found->second;
    all.table.erase(found);
    lock.unlock();
    (void)::WaitForSingleObject(held.process, kReapLimit);
    return forget(held);
}

}  // namespace platform
