/*
 * Reads variables and start words through the C runtime, returning copies, so later changes to the
 * environment leave earlier results alone.
 */
#include "platform/environment.hpp"

#include <cstdlib>

#include "platform/utf8.hpp"

namespace platform {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> program_words(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
