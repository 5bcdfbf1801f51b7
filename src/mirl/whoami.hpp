#pragma once
// The whoami command: the calling agent's id, as MIRL gives it, and whether it is live.

#include <expected>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"

namespace mirl {

// `is_live` is true exactly when the agent's perch has a readable info.json whose state is
// `live`, the rule list applies. Fails when the id is empty: the caller is no agent. Creates
// nothing.
std::expected<common::WhoamiOutcome, std::string> whoami_result(std::string_view mirl_id);

}  // namespace mirl
