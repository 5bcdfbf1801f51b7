// Standard input read whole within a limit and a deadline. The input is a pipe set in place of
// the test's own standard input for the length of each case.

#include "platform/streams.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/handle.hpp"

namespace {

using namespace std::chrono_literals;

// Puts a pipe's reading end in place of standard input while it lives; what was written to
// the other end (closed when `close` says so) is what the input holds.
class PipedInput {
  public:
    PipedInput(const std::string& bytes, bool close) {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        platform::Handle read_end{ends[0]};
        writer_.reset(ends[1]);
        saved_.reset(::dup(STDIN_FILENO));
        EXPECT_EQ(::dup2(read_end.get(), STDIN_FILENO), STDIN_FILENO);
        EXPECT_EQ(::write(writer_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        if (close) writer_.reset();
    }
    ~PipedInput() { (void)::dup2(saved_.get(), STDIN_FILENO); }
    PipedInput(const PipedInput&) = delete;
    PipedInput& operator=(const PipedInput&) = delete;

  private:
    platform::Handle writer_;
    platform::Handle saved_;
};

TEST(PlatformStreams, InputIsReadWholeOnlyWithinItsLimitAndTime) {
    const struct {
        const char* name;
        std::string input;
        bool ends;
        std::size_t limit;
        platform::InputEnd end;
        std::string read;  // what must have come when the input ended whole
    } cases[] = {
        {"ends within the limit", "{\"a\":1}", true, 64, platform::InputEnd::Ended, "{\"a\":1}"},
        {"empty", "", true, 64, platform::InputEnd::Ended, ""},
        {"exactly the limit", std::string(64, 'x'), true, 64, platform::InputEnd::Ended, std::string(64, 'x')},
        {"one byte past the limit", std::string(65, 'x'), true, 64, platform::InputEnd::TooLarge, ""},
        {"far past the limit", std::string(40'000, 'x'), true, 64, platform::InputEnd::TooLarge, ""},
        {"never ends", "{}", false, 64, platform::InputEnd::Late, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PipedInput input(c.input, c.ends);
        const auto input_read = platform::read_input(c.limit, std::chrono::steady_clock::now() + 100ms);
        EXPECT_EQ(input_read.end, c.end);
        if (c.end == platform::InputEnd::Ended) {
            EXPECT_EQ(input_read.text, c.read);
        }
    }
}

}  // namespace
