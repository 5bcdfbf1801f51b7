// A stand-in for Git Bash, enough for the Claude Code CLI for Windows to run hook commands:
// `bash -c CMD` splits CMD into words as a POSIX shell does for one simple command (blanks,
// single and double quotes, backslashes) and runs it with the standard handles passed on,
// exiting with its status. Anything beyond one simple command (expansions, pipes, redirects,
// lists) is refused with status 2 rather than run wrongly.
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/utf16.hpp"

namespace {

// The words of a simple command, or nullopt for what this stand-in does not run.
std::optional<std::vector<std::wstring>> shell_words(std::wstring_view command) {
    std::vector<std::wstring> words;
    std::wstring word;
    bool in_word = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const wchar_t c = command[i];
        if (c == L' ' || c == L'\t' || c == L'\n') {
            if (in_word) words.push_back(std::exchange(word, {}));
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == L'\'') {
            const auto end = command.find(L'\'', i + 1);
            if (end == std::wstring_view::npos) return std::nullopt;
            word.append(command.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == L'"') {
            for (++i;; ++i) {
                if (i >= command.size()) return std::nullopt;
                const wchar_t d = command[i];
                if (d == L'"') break;
                if (d == L'$' || d == L'`') return std::nullopt;
                if (d == L'\\' && i + 1 < command.size()) {
                    const wchar_t next = command[i + 1];
                    if (next == L'\n') { ++i; continue; }
                    if (next == L'$' || next == L'`' || next == L'"' || next == L'\\') { word += next; ++i; continue; }
                }
                word += d;
            }
        } else if (c == L'\\') {
            if (i + 1 >= command.size()) return std::nullopt;
            if (command[i + 1] != L'\n') word += command[i + 1];
            else if (word.empty()) in_word = false;
            ++i;
        } else if (std::wstring_view(L"|&;<>()$`*?[~#").find(c) != std::wstring_view::npos) {
            // '#' only starts a comment at a word's start, '~' only expands there: refused alike
            // since no hook needs them.
            return std::nullopt;
        } else {
            word += c;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

// One argument as the C runtime's parser reads it back: quoted, with the backslashes before
// a quote doubled.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

void say(const char* text) { std::fputs(text, stderr); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3 || std::wstring_view(argv[1]) != L"-c") {
        say("bash (stand-in): usage: bash -c COMMAND\n");
        return 2;
    }
    auto words = shell_words(argv[2]);
    if (!words) {
        say("bash (stand-in): only one simple command is run\n");
        return 2;
    }
    if (words->empty()) return 0;
    std::wstring line;
    for (const auto& word : *words) line += (line.empty() ? L"" : L" ") + quoted(word);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
        const auto name = platform::utf8_of(words->front());
        std::fprintf(stderr, "bash (stand-in): %s: cannot run (error %lu)\n", name ? name->c_str() : "?",
                     ::GetLastError());
        return 127;
    }
    ::CloseHandle(started.hThread);
    ::WaitForSingleObject(started.hProcess, INFINITE);
    DWORD status = 1;
    (void)::GetExitCodeProcess(started.hProcess, &status);
    ::CloseHandle(started.hProcess);
    return static_cast<int>(status);
}
