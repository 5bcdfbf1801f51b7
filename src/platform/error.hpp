#pragma once
// The one place an errno or an error code becomes error text, so every message names the
// failed step the same way: "<what>: <the system's description>".

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// What a caller may tell apart without knowing the system. Everything else is Other, with the
// system's words in the text.
enum class Fail { NotFound, Exists, Busy, NotRegular, NotDirectory, IsLink, NotEmpty, Full, Other };

struct Error {
    Fail kind = Fail::Other;
    std::string text;  // "<what>: <the system's description>"
    int code = 0;      // the system's own number (errno here), for a report, never for a decision
};
template <class T>
using Result = std::expected<T, Error>;

// The one conversion of a system error: its kind and "<what>: <description>". Any thread.
Error error_of(std::string_view what, int code);
// The same for the error the last failed call left (errno), read at once.
Error last_error(std::string_view what);

// "<what>: <description of error>"; reads errno when no error is given, so call it before
// anything else can change errno.
std::string errno_text(std::string_view what, int error = errno);
// The same for an error code a standard library call filled in.
std::string errno_text(std::string_view what, const std::error_code& error);

// The system's description of the errno alone, for a message that names its step elsewhere.
std::string errno_description(int error);

}  // namespace platform
