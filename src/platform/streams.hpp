#pragma once
// The process's standard streams, as the host that started it set them up.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

enum class Stream { Input, Output, Error };

// True when the stream is a terminal. Does not wait. Any thread.
bool is_terminal(Stream stream);

// Standard input read to its end, when it ends by the deadline within `limit` bytes; nullopt
// when it is larger (reading stops past the limit), ends late, or fails. Waits at most until
// the deadline. One thread at a time.
std::optional<std::string> read_input(std::size_t limit, std::chrono::steady_clock::time_point deadline);

// Writes every byte to the stream, continuing partial writes. Waits as long as the reader
// makes it wait. One thread at a time per stream.
Result<void> write_stream(Stream stream, std::string_view bytes);

}  // namespace platform
