#pragma once
// The one place an errno becomes error text, so every message names the failed step the
// same way: "<what>: <the system's description>".

#include <cerrno>
#include <string>
#include <string_view>

namespace common {

// "<what>: <description of error>"; reads errno when no error is given, so call it before
// anything else can change errno.
std::string errno_text(std::string_view what, int error = errno);

}  // namespace common
