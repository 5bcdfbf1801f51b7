/*
 * Gives tests a home with one perch, a way to put messages in its inbox, and a way to run a hook
 * through the shell with its streams in files. Each run has its own numbered directory, so runs in
 * one test do not mix their files.
 */
#include "support/hook_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>

#include "inbox/inbox_store.hpp"
#include "support/spawned_process.hpp"

namespace fs = std::filesystem;

namespace testing_support {

void HookHome::SetUp() {
    TempHome::SetUp();
    perch_ = make_perch("alice");
}

void HookHome::store(const std::string& from, const std::string& text) {
    // The sequence enters twice, added to the base and alone: the first call passes ...000 and 0,
    // the second ...001 and 1, so no two names are built from the same values.
    const std::string name = inbox::connection_message_name(1'700'000'000'000'000'000ULL + sequence_, 42, sequence_);
    ++sequence_;
    // From "bob" with text "hi", the stored body is "__REPLY_TO__:bob", a line break, then "hi"
    // and a line break.
    const std::string reply_to = from.empty() ? "" : "__REPLY_TO__:" + from + "\n";
    ASSERT_TRUE(inbox::store_message(perch_, name, reply_to + text + "\n").has_value());
}

std::size_t HookHome::inbox_count() const {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(perch_ / "inbox", ec))
        count += entry.path().extension() == ".msg" ? 1 : 0;
    return count;
}

HookRun HookHome::run_hook(const std::string& client_words, const std::string& event, const std::string& input,
                           const std::vector<std::string>& env, const std::string& redirect) {
    const fs::path dir = home() / ("run-" + std::to_string(runs_++));
    fs::create_directories(dir);
    write_file(dir / "in", input);
    const std::string words = client_words.empty() ? "" : client_words + " ";
    // The paths and the event are positional parameters, so the shell does not parse them again;
    // client_words and redirect are pasted into the script, so they are split and interpreted.
    // Coming last, a redirect of " > /dev/full" overrides the output file and leaves out empty.
    // With exec the shell becomes the CLI, so the status is the CLI's own.
    SpawnedProcess process({"/bin/sh", "-c", "exec \"$0\" hook " + words + "\"$1\" < \"$2\" 2> \"$3\"" + redirect,
                            MIRL_CLI_PATH, event, (dir / "in").string(), (dir / "err").string()},
                           env, dir / "out");
    HookRun run;
    // A hook still running after 30 seconds is reported as -1.
    run.status = process.wait_exit(std::chrono::seconds(30)).value_or(-1);
    run.out = read_file(dir / "out");
    run.err = read_file(dir / "err");
    return run;
}

}  // namespace testing_support
