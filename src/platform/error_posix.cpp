/*
 * Sorts errno values into the few kinds callers decide on; an unlisted one stays Other, told apart
 * only by text and code.
 */
#include "platform/error.hpp"

namespace platform {

Error error_of(std::string_view what, int code) {
    Fail kind = Fail::Other;
    switch (code) {
        case ENOENT: kind = Fail::NotFound; break;
        case EEXIST: kind = Fail::Exists; break;
        case EWOULDBLOCK: case EBUSY: case ETXTBSY: kind = Fail::Busy; break;
        case ENOTDIR: kind = Fail::NotDirectory; break;
        // An open with O_NOFOLLOW fails with ELOOP when a link stands at the name.
        case ELOOP: kind = Fail::IsLink; break;
        case ENOTEMPTY: kind = Fail::NotEmpty; break;
        case ENOSPC: case EDQUOT: kind = Fail::Full; break;
        default: break;
    }
    return Error{kind, errno_text(what, code), code};
}

Error last_error(std::string_view what) { return error_of(what, errno); }

}  // namespace platform
