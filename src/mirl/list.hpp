#pragma once
// The list command: every perch in byte order, split into online and offline.

#include <expected>
#include <string>

#include "common/outcomes.hpp"

namespace mirl {

std::expected<common::ListOutcome, std::string> list_result(bool online_only, bool live_only,
                                                            bool include_psyche);

}  // namespace mirl
