#pragma once
// The standard streams this process was started with: whether one is a terminal, whole writes,
// and reads of the standard input that are bounded in size and time or that wait for more.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

enum class Stream { Input, Output, Error };

// Makes the standard streams carry bytes as they are: on Windows the C runtime's streams are
// switched to binary (no CRLF translation of what hooks read and write); nothing on POSIX.
// First thing in main, before anything is read or written.
void prepare_streams();

// True when the stream is a terminal (on Windows a console; a Cygwin or MSYS terminal reaches a
// program as a pipe and does not count). Never waits; any thread.
bool is_terminal(Stream stream);

// Writes all of `bytes` to the stream, going on after interrupts; false once a write failed (a
// reader gone; then part may have been written). A Windows console is given the text (UTF-8)
// as text, so that it shows whatever the console's code page; anything else gets the bytes. Waits while the reader is slow. Any thread;
// callers that share a stream take turns themselves.
bool write_all(Stream stream, std::string_view bytes);

// How a bounded read of the standard input ended.
enum class InputEnd {
    Ended,     // the writer closed it: the text is whole
    TooLarge,  // more than the limit came
    Late,      // the deadline came first
    Failed,    // a read failed
};
struct BoundedInput {
    std::string text;  // what came, whatever the end
    InputEnd end = InputEnd::Ended;
};
// Reads the standard input to its end, giving up once more than `limit` bytes came or at the
// deadline. Waits until then; one thread at a time.
BoundedInput read_input(std::size_t limit, std::chrono::steady_clock::time_point deadline);

// How a wait beside a standard stream ended; both false at the deadline.
struct StreamWait {
    bool readable = false;  // the handle waited on can be read
    bool hung_up = false;   // the stream's other end has gone (its reader, for an output)
};
// Waits until `handle` can be read, the stream hangs up or fails, or the deadline passes,
// going on after signals. Waits; any thread.
Result<StreamWait> wait_readable_or_hang_up(const Handle& handle, Stream stream,
                                            std::chrono::steady_clock::time_point deadline);

// The next piece of the standard input, at most `most` bytes; empty at its end. Waits as long
// as it takes for a piece; one thread at a time.
Result<std::string> read_input_piece(std::size_t most);

}  // namespace platform
