// Running another program to its end: its words reach it as they are, its output, errors and
// status come back, and one that outlasts its time is ended. On Windows the program is the
// tests' echo_words.exe, on POSIX printf, sh and sleep.

#include "platform/program.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/random.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#ifdef _WIN32
// echo_words.exe's directory put first on PATH, for as long as the tests run.
void put_echo_words_on_path() {
    static const bool done = [] {
        wchar_t self[MAX_PATH];
        const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        const fs::path dir = fs::path(std::wstring(self, length)).parent_path() / "tests" / "support" / "win32";
        wchar_t path[32 * 1024];
        const DWORD old = ::GetEnvironmentVariableW(L"PATH", path, 32 * 1024);
        const std::wstring value = dir.wstring() + L";" + std::wstring(path, old < 32 * 1024 ? old : 0);
        return ::SetEnvironmentVariableW(L"PATH", value.c_str()) != 0;
    }();
    ASSERT_TRUE(done);
}
#endif

// The program that prints each word on a line of its own.
std::vector<std::string> printing(const std::vector<std::string>& words) {
#ifdef _WIN32
    std::vector<std::string> argv{"echo_words"};
#else
    std::vector<std::string> argv{"printf", "%s\\n"};
#endif
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

TEST(PlatformProgram, WordsReachTheProgramAsTheyAre) {
#ifdef _WIN32
    put_echo_words_on_path();
#endif
    const std::vector<std::string> words = {
        "plain",          "two words",          "",
        "a \"quote\"",    "trailing\\",         "back\\\\slashes \\\" before a quote",
        "\\\\server\\x",  "tab\there",          "zo\xC3\xAB",
        "%PATH%",         "$HOME",              "a;b&c|d",
    };
    const auto end = platform::run_program({.argv = printing(words)});
    ASSERT_TRUE(end) << end.error().text;
    std::string expected;
    for (const std::string& word : words) expected += word + "\n";
    EXPECT_EQ(end->out, expected);
    EXPECT_EQ(end->err, "");
    EXPECT_EQ(end->status, 0);
}

TEST(PlatformProgram, ErrorsAndStatusComeBackAndAMissingProgramIsNotFound) {
#ifdef _WIN32
    put_echo_words_on_path();
    const platform::ProgramRun failing{.argv = {"echo_words", "out"}, .set_env = {{"ECHO_WORDS_STATUS", "3"}}};
    EXPECT_TRUE(platform::program_on_path("echo_words"));
    EXPECT_TRUE(platform::program_on_path("ECHO_WORDS.exe"));
#else
    const platform::ProgramRun failing{.argv = {"sh", "-c", "echo out; echo failing >&2; exit $STATUS"},
                                       .set_env = {{"STATUS", "3"}}};
    EXPECT_TRUE(platform::program_on_path("sh"));
#endif
    const auto end = platform::run_program(failing);
    ASSERT_TRUE(end) << end.error().text;
    EXPECT_EQ(end->out, "out\n");
    EXPECT_EQ(end->err, "failing\n");
    EXPECT_EQ(end->status, 3);

    EXPECT_FALSE(platform::program_on_path("mirl-no-such-program"));
    const auto missing = platform::run_program({.argv = {"mirl-no-such-program"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, platform::Fail::NotFound) << missing.error().text;
}

#ifdef _WIN32
// Windows cannot replace a process: the program runs with our standard handles and
// environment, and we end with its status, as if it had replaced us.
TEST(PlatformProgram, AReplacingProgramTakesOurStreamsAndGivesItsStatus) {
    put_echo_words_on_path();
    const auto end = platform::run_program({.argv = {"replace_with", "echo_words", "two words", "zo\xC3\xAB"},
                                            .set_env = {{"ECHO_WORDS_STATUS", "5"}}});
    ASSERT_TRUE(end) << end.error().text;
    EXPECT_EQ(end->out, "two words\nzo\xC3\xAB\n");
    EXPECT_EQ(end->err, "failing\n");
    EXPECT_EQ(end->status, 5);

    const auto missing = platform::run_program({.argv = {"replace_with", "mirl-no-such-program"}});
    ASSERT_TRUE(missing) << missing.error().text;
    EXPECT_EQ(missing->status, 127);
    EXPECT_TRUE(missing->err.starts_with("cannot run mirl-no-such-program")) << missing->err;
}
#endif

TEST(PlatformProgram, TheProgramRunsInTheDirectoryAsked) {
    // ASCII: cmd prints in the console's code page, which need not be UTF-8.
    const fs::path dir = fs::temp_directory_path() / ("mirl program " + *platform::random_hex(8));
    fs::create_directory(dir);
#ifdef _WIN32
    const std::vector<std::string> where = {"cmd", "/c", "cd"};
#else
    const std::vector<std::string> where = {"pwd"};
#endif
    const std::u8string dir_text = dir.u8string();
    const auto end = platform::run_program({.argv = where, .cwd = std::string(dir_text.begin(), dir_text.end())});
    ASSERT_TRUE(end) << end.error().text;
    std::string printed = end->out;
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
    std::error_code failed;
    EXPECT_TRUE(fs::equivalent(fs::u8path(printed), dir, failed)) << printed;
    fs::remove(dir, failed);
}

TEST(PlatformProgram, AProgramThatOutlastsItsTimeIsEnded) {
#ifdef _WIN32
    put_echo_words_on_path();
    // The program holds this file, shared with nobody, until it ends.
    const fs::path held = fs::temp_directory_path() / ("mirl-program-" + *platform::random_hex(8));
    const auto end = platform::run_program({.argv = {"echo_words"},
                                            .set_env = {{"ECHO_WORDS_HOLD", held.string()}},
                                            .timeout = 8s});
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text.rfind("echo_words did not end in time", 0), 0u) << end.error().text;
    // Ended, not merely left behind: its hold on the file is gone.
    ASSERT_TRUE(fs::exists(held)) << "the program never started";
    const HANDLE reopened = ::CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reopened, INVALID_HANDLE_VALUE) << "still held: " << ::GetLastError();
    if (reopened != INVALID_HANDLE_VALUE) ::CloseHandle(reopened);
    std::error_code ignored;
    fs::remove(held, ignored);
#else
    const auto end = platform::run_program({.argv = {"sleep", "30"}, .timeout = 200ms});
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text.rfind("sleep did not end in time", 0), 0u) << end.error().text;
#endif
}

}  // namespace
