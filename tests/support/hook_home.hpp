#pragma once
// A home with the perch "alice" whose hooks a test runs as a client runs them: `mirl hook ...`
// with the event on standard input and the client's output on standard output.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace testing_support {

struct HookRun {
    int status = -1;
    std::string out;
    std::string err;
};

class HookHome : public TempHome {
protected:
    void SetUp() override;

    // Stores a message from `from` ("" for none) in alice's inbox; each one arrives after the one
    // before.
    void store(const std::string& from, const std::string& text);
    // The messages waiting in alice's inbox.
    std::size_t inbox_count() const;
    // Runs `mirl hook CLIENT_WORDS EVENT` ("" or fixed words such as "--client gemini") with
    // `input` on standard input and `env` added; `redirect` goes at the end of the shell's
    // command line (" > /dev/full", say).
    HookRun run_hook(const std::string& client_words, const std::string& event, const std::string& input,
                     const std::vector<std::string>& env, const std::string& redirect);

    std::filesystem::path perch_;

private:
    std::uint64_t sequence_ = 0;
    int runs_ = 0;
};

}  // namespace testing_support
