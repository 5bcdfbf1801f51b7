#include "mirl/whoami.hpp"

#include "common/info.hpp"
#include "common/mirlery.hpp"

namespace mirl {

std::expected<common::WhoamiOutcome, std::string> whoami_result(std::string_view mirl_id) {
    if (mirl_id.empty()) return std::unexpected("not an agent: MIRL is not set");
    common::WhoamiOutcome outcome{std::string(mirl_id), false};
    // A question about oneself makes nothing: a home that cannot be resolved, like an id
    // that names no perch, only means that no live agent answers to the id.
    const auto home = common::find_home();
    if (!home) return outcome;
    const auto perch = common::perch_in(*home / "mirlery", mirl_id);
    if (!perch) return outcome;
    const auto info = common::read_info(*perch);
    outcome.is_live = info && info->state == common::PerchState::Live;
    return outcome;
}

}  // namespace mirl
