/*
 * Answers with the effective user id, asked afresh on each call.
 */
#include "platform/user.hpp"

#include <unistd.h>

namespace platform {

UserId current_user() { return static_cast<UserId>(::geteuid()); }

}  // namespace platform
