// The standard streams: input read whole within a limit and a deadline or in pieces, output
// written as the bytes are, and a reader's going seen as a hang-up. Each case puts a pipe in
// place of one of the test's own standard streams for as long as it lasts.

#include "platform/streams.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/handle.hpp"
#include "platform/screen.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Stream;

// A pipe standing in for one standard stream while it lives: for the input, the test holds
// the writing end; for an output, the reading end.
class PipedStream {
  public:
    explicit PipedStream(Stream stream) : stream_(stream) {
#ifdef _WIN32
        HANDLE read = nullptr, write = nullptr;
        // Room for the largest case, so that writing it never waits for a reader.
        EXPECT_TRUE(::CreatePipe(&read, &write, nullptr, 1 << 17));
        const bool input = stream == Stream::Input;
        ours_.reset(input ? write : read);
        theirs_.reset(input ? read : write);
        saved_ = ::GetStdHandle(which());
        EXPECT_TRUE(::SetStdHandle(which(), theirs_.get()));
#else
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        const bool input = stream == Stream::Input;
        ours_.reset(input ? ends[1] : ends[0]);
        theirs_.reset(input ? ends[0] : ends[1]);
        saved_.reset(::dup(which()));
        EXPECT_EQ(::dup2(theirs_.get(), which()), which());
        theirs_.reset();  // the stream holds its own copy
#endif
    }
    ~PipedStream() {
#ifdef _WIN32
        (void)::SetStdHandle(which(), saved_);
#else
        (void)::dup2(saved_.get(), which());
#endif
    }
    PipedStream(const PipedStream&) = delete;
    PipedStream& operator=(const PipedStream&) = delete;

    void write(const std::string& bytes) {
#ifdef _WIN32
        DWORD wrote = 0;
        EXPECT_TRUE(::WriteFile(ours_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr));
        EXPECT_EQ(wrote, bytes.size());
#else
        EXPECT_EQ(::write(ours_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
#endif
    }
    // What an output's pipe holds; call only when something was written.
    std::string read_some() {
        std::string bytes(4096, '\0');
#ifdef _WIN32
        DWORD got = 0;
        EXPECT_TRUE(::ReadFile(ours_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr));
#else
        const ssize_t got = std::max<ssize_t>(::read(ours_.get(), bytes.data(), bytes.size()), 0);
#endif
        bytes.resize(static_cast<std::size_t>(got));
        return bytes;
    }
    void close_ours() { ours_.reset(); }

  private:
#ifdef _WIN32
    DWORD which() const {
        return stream_ == Stream::Input ? STD_INPUT_HANDLE : stream_ == Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    }
    HANDLE saved_ = nullptr;
#else
    int which() const { return stream_ == Stream::Input ? 0 : stream_ == Stream::Output ? 1 : 2; }
    platform::Handle saved_;
#endif
    Stream stream_;
    platform::Handle ours_;
    platform::Handle theirs_;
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
        {"line ends kept as bytes", "a\r\nb\n\x1a" "c", true, 64, platform::InputEnd::Ended, "a\r\nb\n\x1a" "c"},
        {"one byte past the limit", std::string(65, 'x'), true, 64, platform::InputEnd::TooLarge, ""},
        {"far past the limit", std::string(40'000, 'x'), true, 64, platform::InputEnd::TooLarge, ""},
        {"never ends", "{}", false, 64, platform::InputEnd::Late, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipedStream input(Stream::Input);
        input.write(c.input);
        if (c.ends) input.close_ours();
        EXPECT_FALSE(platform::is_terminal(Stream::Input));
        const auto input_read = platform::read_input(c.limit, std::chrono::steady_clock::now() + 100ms);
        EXPECT_EQ(input_read.end, c.end);
        if (c.end == platform::InputEnd::Ended) {
            EXPECT_EQ(input_read.text, c.read);
        }
    }
}

TEST(PlatformStreams, InputPiecesComeUpToTheirSizeThenTheEnd) {
    PipedStream input(Stream::Input);
    input.write("abc\r\n");
    input.close_ours();
    for (const auto& [most, piece] : {std::pair{2, "ab"}, {10, "c\r\n"}, {10, ""}, {10, ""}}) {
        const auto got = platform::read_input_piece(most);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, piece);
    }
}

TEST(PlatformStreams, OutputsCarryTheBytesAsTheyAreAndHangUpWhenTheirReaderGoes) {
    const std::string bytes("line\r\nline\n\0\xC3\xAB\x1a", 14);
    for (const Stream stream : {Stream::Output, Stream::Error}) {
        SCOPED_TRACE(stream == Stream::Output ? "output" : "error");
        PipedStream output(stream);
        EXPECT_FALSE(platform::is_terminal(stream));
        ASSERT_TRUE(platform::write_all(stream, bytes));
        EXPECT_EQ(output.read_some(), bytes);

        const platform::Handle nothing;
        auto waited = platform::wait_readable_or_hang_up(nothing, stream, std::chrono::steady_clock::now() + 20ms);
        ASSERT_TRUE(waited) << waited.error().text;
        EXPECT_FALSE(waited->hung_up || waited->readable);
        output.close_ours();
        waited = platform::wait_readable_or_hang_up(nothing, stream, std::chrono::steady_clock::now() + 5s);
        ASSERT_TRUE(waited) << waited.error().text;
        EXPECT_TRUE(waited->hung_up);
        EXPECT_FALSE(waited->readable);
    }
}

TEST(PlatformStreams, AScreenNeedsATerminal) {
    PipedStream input(Stream::Input);
    const auto screen = platform::Screen::open();
    ASSERT_FALSE(screen);
    EXPECT_TRUE(screen.error().text.starts_with("the live view needs a terminal (try --once)")) << screen.error().text;
}

#ifdef _WIN32
// Hooks read and write JSON through the C runtime's streams too: no "\n" may become "\r\n".
TEST(PlatformStreams, PreparedStreamsAreBinary) {
    platform::prepare_streams();
    for (FILE* stream : {stdin, stdout, stderr}) {
        const int fd = ::_fileno(stream);
        EXPECT_EQ(::_setmode(fd, _O_BINARY), _O_BINARY) << "descriptor " << fd;
    }
}
#endif

}  // namespace
