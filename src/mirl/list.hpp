#pragma once
// The list command: every perch in byte order, split into online and offline.

#include <expected>
#include <string>

#include "common/outcomes.hpp"

namespace mirl {

// online_only: no perch goes into the offline list. live_only: only perches whose info.json
// says `live`. include_psyche: `psyche` perches are reported too (left out otherwise). Fails
// only when the home or the mirlery cannot be resolved.
std::expected<common::ListOutcome, std::string> list_result(bool online_only, bool live_only,
                                                            bool include_psyche);

}  // namespace mirl
