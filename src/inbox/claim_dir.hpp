#pragma once
// A reader's claim directory in an inbox: `inbox/.claim-<pid>-<random>`, locked (flock) for the
// reader's life, so that a claim directory whose lock can be taken belongs to a reader that died.

#include <expected>
#include <string>
#include <string_view>

#include "platform/handle.hpp"

namespace inbox {

// How every claim directory's name starts (a dot name, so no listing takes it for a message).
inline constexpr std::string_view kClaimPrefix = ".claim-";

// A claim directory made and locked by us, and its name in the inbox.
struct ClaimDir {
    platform::Handle dir;
    std::string name;
};

// Makes a new claim directory in `inbox`, locks it and checks it is still the one at its name;
// `shown_id` names the perch in the error.
std::expected<ClaimDir, std::string> make_claim_dir(const platform::Handle& inbox, std::string_view shown_id);

// Returns every message of the abandoned claim directory `name` to `inbox` and removes it; a
// directory whose lock is held (its reader lives) is left alone. Best effort.
void return_abandoned(const platform::Handle& inbox, const std::string& name);

}  // namespace inbox
