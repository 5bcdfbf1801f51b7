#include "platform/environment.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/utf16.hpp"

namespace platform {

std::optional<std::string> variable(const char* name) {
    // The C library's getenv gives the ANSI code page's text: a home under a user named with
    // letters outside it would be lost. The wide environment is the true one.
    auto wide_name = utf16_of(name);
    if (!wide_name) return std::nullopt;
    std::wstring value(256, L'\0');
    for (int tries = 0; tries < 4; ++tries) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set and empty
        }
        if (length < value.size()) {
            value.resize(length);
            auto text = utf8_of(value);
            if (!text) return std::nullopt;
            return std::move(*text);
        }
        value.resize(length);  // the size it needs, its terminator included; it may grow meanwhile
    }
    return std::nullopt;
}

std::vector<std::string> program_words(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> words;
    for (int i = 0; i < count; ++i) {
        auto word = utf8_of(wide[i]);
        // A word that is not text (an unpaired surrogate) is passed as the runtime gave it.
        words.push_back(word ? std::move(*word) : (i < argc ? std::string(argv[i]) : std::string()));
    }
    ::LocalFree(wide);
    return words;
}

}  // namespace platform
