#pragma once
// The stop command: end one agent or all of them, then tidy their perches.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"

namespace mirl {

// Fails only without a target ("stop requires an ID or --all") or without a mirlery.
std::expected<common::StopOutcome, std::string> stop_result(std::optional<std::string> id,
                                                            bool all);

// The session cache without the lines that end in TAB + id; every kept line ends in "\n".
std::string filter_session_cache(std::string_view text, std::string_view id);

}  // namespace mirl
