#pragma once
// The one place an errno or an error code becomes error text, so every message names the
// failed step the same way: "<what>: <the system's description>".

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// "<what>: <description of error>"; reads errno when no error is given, so call it before
// anything else can change errno.
std::string errno_text(std::string_view what, int error = errno);
// The same for an error code a standard library call filled in.
std::string errno_text(std::string_view what, const std::error_code& error);

// The system's description of the errno alone, for a message that names its step elsewhere.
std::string errno_description(int error);

}  // namespace platform
