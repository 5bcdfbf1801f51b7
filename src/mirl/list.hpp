#pragma once
// The list command: every perch in byte order, split into online and offline.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/outcomes.hpp"

namespace mirl {

// online_only: no perch goes into the offline list. live_only: only perches whose info.json
// says `live`. include_psyche: `psyche` perches are reported too (left out otherwise). Fails
// only when the home or the mirlery cannot be resolved.
std::expected<common::ListOutcome, std::string> list_result(bool online_only, bool live_only,
                                                            bool include_psyche);

// list_result with, for each perch, the messages waiting in its inbox (stored there but not
// yet taken by a reader) and the client its agent runs as `mirl run` recorded it ("" when
// none is), in the order of online then offline.
struct ListWithInbox {
    common::ListOutcome outcome;
    std::vector<std::uint64_t> online_inbox;
    std::vector<std::uint64_t> offline_inbox;
    std::vector<std::string> online_client;
    std::vector<std::string> offline_client;
};
std::expected<ListWithInbox, std::string> list_with_inbox(bool online_only, bool live_only,
                                                          bool include_psyche);

}  // namespace mirl
