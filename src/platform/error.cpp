#include "platform/error.hpp"

#include <system_error>

// errno's words, the same on every system (the C runtime keeps errno on Windows too, for what
// goes through it).

namespace platform {

std::string errno_text(std::string_view what, int error) {
    return std::string(what) + ": " + errno_description(error);
}

std::string errno_text(std::string_view what, const std::error_code& error) {
    return std::string(what) + ": " + error.message();
}

std::string errno_description(int error) {
    return std::generic_category().message(error);
}

}  // namespace platform
