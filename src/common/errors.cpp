/*
 * Joins a step's name and an error number's description into one message.
 */
#include "common/errors.hpp"

#include <system_error>

namespace common {

std::string errno_text(std::string_view what, int error) {
    return std::string(what) + ": " + std::generic_category().message(error);
}

}  // namespace common
