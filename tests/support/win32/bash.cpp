// A stand-in for Git Bash, enough for the Claude Code CLI for Windows to run hook commands:
// `bash -c CMD` splits CMD into words as a POSIX shell does for one simple command (blanks,
// single and double quotes, backslashes) and runs it with the standard handles passed on,
// exiting with its status. Anything beyond one simple command (expansions, pipes, redirects,
// lists) is refused with status 2 rather than run wrongly; of the Bash tool's wrapping script,
// only the command it evaluates is run.
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/child.hpp"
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

// The Bash tool wraps its command in a script of its own (aliases unset, the command run by
// `eval 'COMMAND' < /dev/null`, the working directory saved after): of that script this
// stand-in runs the command alone, the argument of its eval; nullopt when there is none.
std::optional<std::wstring> evaluated_command(std::wstring_view script) {
    const std::size_t at = script.find(L"&& eval '");
    if (at == std::wstring_view::npos) return std::nullopt;
    const std::size_t start = at + 8;
    // The word runs to the first blank outside quotes: 'a'"'"'b' is one word.
    std::size_t end = start;
    for (wchar_t quote = 0; end < script.size(); ++end) {
        const wchar_t c = script[end];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == L'\'' || c == L'"') {
            quote = c;
        } else if (c == L' ' || c == L'\t' || c == L'\n') {
            break;
        }
    }
    auto word = shell_words(script.substr(start, end - start));
    if (!word || word->size() != 1) return std::nullopt;
    return word->front();
}

void say(const char* text) { std::fputs(text, stderr); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Options before the command (the Bash tool asks for a login shell: `-c -l CMD`) change
    // nothing here; the command is the last word.
    bool command_given = false;
    for (int i = 1; i + 1 < argc; ++i) command_given = command_given || std::wstring_view(argv[i]) == L"-c";
    if (argc < 3 || !command_given || argv[argc - 1][0] == L'-') {
        say("bash (stand-in): usage: bash [-l] -c COMMAND\n");
        return 2;
    }
    const wchar_t* command = argv[argc - 1];
    if (wchar_t log[MAX_PATH]; ::GetEnvironmentVariableW(L"BASH_STANDIN_LOG", log, MAX_PATH) > 0) {
        if (FILE* out = _wfopen(log, L"ab")) {
            const auto text = platform::utf8_of(command);
            std::fprintf(out, "%s\n", text ? text->c_str() : "?");
            std::fclose(out);
        }
    }
    const std::optional<std::wstring> evaluated = evaluated_command(command);
    auto words = shell_words(evaluated ? *evaluated : std::wstring(command));
    if (!words) {
        say("bash (stand-in): only one simple command is run\n");
        return 2;
    }
    if (words->empty()) return 0;
    std::vector<std::string> utf8_words;
    for (const auto& word : *words) {
        auto text = platform::utf8_of(word);
        if (!text) {
            say("bash (stand-in): a word is not text\n");
            return 2;
        }
        utf8_words.push_back(std::move(*text));
    }
    auto quoted = platform::windows_command_line(utf8_words);
    if (!quoted) {
        say("bash (stand-in): the command cannot be passed on\n");
        return 2;
    }
    std::wstring line = std::move(*quoted);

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
