#include "platform/program.hpp"

// Another program on Windows: found on PATH with PATHEXT's endings, started with
// CreateProcessW and a command line quoted so that the C runtime's parser gives back exactly
// our arguments. Only the handles meant for it are inherited (a handle list), its output is
// read from pipes that are looked at without blocking (PeekNamedPipe) between bounded waits
// for its end, so that a server it leaves behind holding the pipes (as tmux does) delays
// nothing. A batch file is refused: cmd.exe would run between and read the arguments again.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <optional>

#include "platform/child.hpp"
#include "platform/handle.hpp"
#include "platform/utf16.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring environment_variable(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) return {};
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);
    }
}

std::wstring lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

bool ends_with_nocase(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && lower(text.substr(text.size() - end.size())) == lower(end);
}

std::vector<std::wstring> split(const std::wstring& list) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(L';', start), list.size());
        std::wstring part = list.substr(start, end - start);
        std::erase(part, L'"');
        if (!part.empty()) parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The endings a program may have, in PATHEXT's order (".COM;.EXE;..." when it is unset).
std::vector<std::wstring> program_endings() {
    std::wstring pathext = environment_variable(L"PATHEXT");
    if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
    return split(pathext);
}

// The first file `name` names as Windows would look for a program: as written when it already
// has one of the endings, else with each ending in turn; in one of PATH's directories, or where
// it says when it names a directory.
std::optional<std::wstring> find_program(const std::string& name) {
    auto wide = utf16_of(name);
    if (!wide || wide->empty() || wide->find(L'\0') != std::wstring::npos) return std::nullopt;
    const auto endings = program_endings();
    const auto in = [&](const std::wstring& base) -> std::optional<std::wstring> {
        for (const std::wstring& ending : endings) {
            if (ends_with_nocase(base, ending) && is_file(base)) return base;
        }
        for (const std::wstring& ending : endings) {
            if (is_file(base + ending)) return base + ending;
        }
        return std::nullopt;
    };
    if (wide->find_first_of(L"/\\:") != std::wstring::npos) return in(*wide);
    for (std::wstring dir : split(environment_variable(L"PATH"))) {
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        if (auto found = in(dir + *wide)) return found;
    }
    return std::nullopt;
}

// The command line CreateProcessW takes, as the C runtime's parser reads it back (child.hpp's).
Result<std::wstring> command_line(const std::vector<std::string>& argv) {
    auto line = windows_command_line(argv);
    if (!line) return std::unexpected(error_of("cannot pass an argument to " + argv.front(), ERROR_INVALID_PARAMETER));
    return std::move(*line);
}

// Ours with the run's changes, as the block CreateProcessW takes (NAME=VALUE\0...\0). Names
// are compared as Windows does, without regard to case.
Result<std::wstring> environment_for(const ProgramRun& run) {
    std::vector<std::pair<std::wstring, std::wstring>> changes;
    for (const auto& [name, value] : run.set_env) {
        auto wide_name = utf16_of(name);
        auto wide_value = utf16_of(value);
        if (!wide_name || !wide_value) return std::unexpected(error_of("cannot set " + name, ERROR_INVALID_PARAMETER));
        changes.emplace_back(*wide_name, *wide_value);
    }
    std::vector<std::wstring> dropped;
    for (const std::string& name : run.unset_env) {
        if (auto wide = utf16_of(name)) dropped.push_back(lower(*wide));
    }
    for (const auto& change : changes) dropped.push_back(lower(change.first));

    std::wstring block;
    wchar_t* ours = ::GetEnvironmentStringsW();
    for (const wchar_t* entry = ours; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        // Names such as "=C:" begin with the sign their value follows.
        const std::wstring name = lower(std::wstring(text.substr(0, text.find(L'=', 1))));
        if (std::find(dropped.begin(), dropped.end(), name) != dropped.end()) continue;
        block.append(text);
        block += L'\0';
    }
    if (ours != nullptr) ::FreeEnvironmentStringsW(ours);
    for (const auto& [name, value] : changes) {
        block += name + L"=" + value;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// The attribute list that limits what a child inherits to `handles`.
class InheritOnly {
  public:
    explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        if (handles_.empty()) {  // nothing inherited: no list needed
            ok_ = true;
            return;
        }
        SIZE_T size = 0;
        (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        ok_ = ::InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
              ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                          handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    }
    ~InheritOnly() {
        if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
    }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;
    bool ok() const { return ok_; }
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

  private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool ok_ = false;
};

struct Started {
    Handle process;
};

// Starts the program with these standard handles (made inheritable for it alone).
Result<Started> start(const ProgramRun& run, const std::wstring& program, HANDLE in, HANDLE out, HANDLE err) {
    auto line = command_line(run.argv);
    if (!line) return std::unexpected(line.error());
    auto environment = environment_for(run);
    if (!environment) return std::unexpected(environment.error());
    std::optional<std::wstring> cwd;
    if (!run.cwd.empty()) {
        auto wide = utf16_of(run.cwd);
        if (!wide) return std::unexpected(error_of("cannot enter " + run.cwd, ERROR_INVALID_PARAMETER));
        cwd = *wide;
    }
    std::vector<HANDLE> handles;
    for (const HANDLE h : {in, out, err}) {
        if (h == nullptr || std::find(handles.begin(), handles.end(), h) != handles.end()) continue;
        (void)::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        handles.push_back(h);
    }
    InheritOnly inherit(handles);
    if (!inherit.ok()) return std::unexpected(last_error("cannot run " + run.argv.front()));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = inherit.list();
    PROCESS_INFORMATION started{};
    const BOOL made = ::CreateProcessW(program.c_str(), line->data(), nullptr, nullptr, !handles.empty(),
                                       CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                       environment->data(), cwd ? cwd->c_str() : nullptr,
                                       &startup.StartupInfo, &started);
    if (!made) return std::unexpected(last_error("cannot run " + run.argv.front()));
    ::CloseHandle(started.hThread);
    return Started{Handle{started.hProcess}};
}

Result<std::wstring> runnable(const ProgramRun& run) {
    if (run.argv.empty()) return std::unexpected(error_of("no program to run", ERROR_INVALID_PARAMETER));
    auto program = find_program(run.argv.front());
    if (!program) return std::unexpected(error_of("cannot run " + run.argv.front(), ERROR_FILE_NOT_FOUND));
    if (ends_with_nocase(*program, L".bat") || ends_with_nocase(*program, L".cmd")) {
        return std::unexpected(Error{Fail::Other,
                                     "cannot run " + run.argv.front() +
                                         ": a batch file needs cmd.exe, which would read its arguments again",
                                     ERROR_BAD_EXE_FORMAT});
    }
    return *program;
}

// A pipe whose reading end stays ours and whose writing end goes to the program.
struct Pipe {
    Handle read;
    Handle write;
};
Result<Pipe> make_pipe() {
    HANDLE read = nullptr, write = nullptr;
    // Room for what a program prints between two looks, so that it seldom waits for us.
    if (!::CreatePipe(&read, &write, nullptr, 1 << 16)) return std::unexpected(last_error("cannot make a pipe"));
    return Pipe{Handle{read}, Handle{write}};
}

// Reads what the pipe holds without waiting; false at its end.
bool drain(const Handle& pipe, std::string& into) {
    char buffer[4096];
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) return true;
        DWORD got = 0;
        if (!::ReadFile(pipe.get(), buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr)) return false;
        const std::size_t room = kProgramOutputLimit - std::min(into.size(), kProgramOutputLimit);
        into.append(buffer, std::min<std::size_t>(got, room));
    }
}

}  // namespace

bool program_on_path(const std::string& name) { return find_program(name).has_value(); }

Result<ProgramEnd> run_program(const ProgramRun& run) {
    auto program = runnable(run);
    if (!program) return std::unexpected(program.error());
    auto out = make_pipe();
    auto err = make_pipe();
    if (!out || !err) return std::unexpected(out ? err.error() : out.error());
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const Handle nothing{::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                       OPEN_EXISTING, 0, nullptr)};
    auto started = start(run, *program, nothing.get() == INVALID_HANDLE_VALUE ? nullptr : nothing.get(),
                         out->write.get(), err->write.get());
    out->write.reset();
    err->write.reset();
    if (!started) return std::unexpected(started.error());
    const HANDLE process = started->process.get();

    // The program's own end decides, not its pipes'.
    ProgramEnd end;
    const auto deadline = Clock::now() + run.timeout;
    bool out_open = true, err_open = true;
    for (;;) {
        const auto now = Clock::now();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // A short slice: the pipes are looked at between the waits for the program's end.
        const DWORD waited = ::WaitForSingleObject(process, static_cast<DWORD>(std::clamp<long long>(left, 0, 10)));
        if (out_open) out_open = drain(out->read, end.out);
        if (err_open) err_open = drain(err->read, end.err);
        if (waited == WAIT_OBJECT_0) {
            DWORD status = 1;
            (void)::GetExitCodeProcess(process, &status);
            end.status = static_cast<int>(status);
            return end;
        }
        if (waited == WAIT_FAILED) return std::unexpected(last_error("cannot wait for " + run.argv.front()));
        if (Clock::now() >= deadline) {
            ::TerminateProcess(process, 1);  // our own child, held by its handle: it cannot be another
            (void)::WaitForSingleObject(process, 5000);
            return std::unexpected(error_of(run.argv.front() + " did not end in time", WAIT_TIMEOUT));
        }
    }
}

// Windows cannot replace a process with another: the program runs with our console and
// standard handles, in a job that ends it should we be ended, and we end with its status.
// Ctrl-C and Ctrl-Break are left to it meanwhile, as they would be had it replaced us.
Error replace_with_program(const ProgramRun& run) {
    auto program = runnable(run);
    if (!program) return program.error();
    const Handle job{::CreateJobObjectW(nullptr, nullptr)};
    if (job.valid()) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        (void)::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    const auto std_handle = [](DWORD which) {
        const HANDLE h = ::GetStdHandle(which);
        return h == INVALID_HANDLE_VALUE ? nullptr : h;
    };
    std::fflush(nullptr);
    auto started = start(run, *program, std_handle(STD_INPUT_HANDLE), std_handle(STD_OUTPUT_HANDLE),
                         std_handle(STD_ERROR_HANDLE));
    if (!started) return started.error();
    if (job.valid()) (void)::AssignProcessToJobObject(job.get(), started->process.get());
    (void)::SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
    // The wait is the program's life, as it would be ours had it replaced us.
    (void)::WaitForSingleObject(started->process.get(), INFINITE);
    DWORD status = 1;
    (void)::GetExitCodeProcess(started->process.get(), &status);
    ::ExitProcess(status);
}

}  // namespace platform
