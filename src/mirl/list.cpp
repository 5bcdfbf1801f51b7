#include "mirl/list.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/files.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "common/spool.hpp"
#include "common/info.hpp"
#include "inbox/turn_mark.hpp"

namespace fs = std::filesystem;

namespace mirl {
namespace {

std::optional<std::string> turn_word(const std::filesystem::path& perch) {
    const auto mark = inbox::read_turn_mark(perch);
    if (!mark) return std::nullopt;
    return mark->busy ? "busy" : "idle";
}

bool hidden_by_state(const std::optional<common::InfoJson>& info, bool include_psyche) {
    if (!info) return false;
    switch (info->state) {
        case common::PerchState::Spine:
        case common::PerchState::Touch:
        case common::PerchState::Working:
            return true;
        case common::PerchState::Psyche:
            return !include_psyche;
        default:
            return false;
    }
}

// The message files directly in perch/inbox; the inbox and the perch are never reached
// through a link, and one that cannot be read holds none.
std::uint64_t inbox_waiting(const fs::path& perch) {
    const auto perch_dir = platform::open_directory(perch);
    if (!perch_dir) return 0;
    const auto inbox = platform::open_directory_at(*perch_dir, "inbox");
    if (!inbox) return 0;
    const auto names = platform::list_names_at(*inbox, [](std::string_view name) {
        return !name.starts_with('.') && name.ends_with(".msg");
    });
    return names ? names->size() : 0;
}

std::expected<ListWithInbox, std::string> list_perches(bool online_only, bool live_only, bool include_psyche,
                                                       bool count_inbox) {
    auto mirlery = common::mirlery_dir();
    if (!mirlery) return std::unexpected(mirlery.error());
    // The spool lookups take the mirlery as resolved a second time, as the command always has.
    auto spool_mirlery = common::mirlery_dir();
    if (!spool_mirlery) return std::unexpected(spool_mirlery.error());

    // An unreadable mirlery simply has no perches. std::string compares through
    // char_traits<char>, which orders bytes as unsigned values and puts a prefix first.
    auto perches = common::perch_entries(*mirlery).value_or(std::vector<common::PerchEntry>{});
    std::ranges::sort(perches, {}, &common::PerchEntry::raw_name);

    ListWithInbox listed;
    common::ListOutcome& outcome = listed.outcome;
    for (const common::PerchEntry& found : perches) {
        // A name that no command accepts as an id (such as "C:") is no perch here.
        if (!common::is_perch_id(found.raw_name)) continue;
        const fs::path& perch = found.path;
        const auto info = common::read_info(perch);
        if (hidden_by_state(info, include_psyche)) continue;
        const bool is_live = info && info->state == common::PerchState::Live;
        if (live_only && !is_live) continue;

        const bool online = common::perch_path_online(perch);
        // Offline perches are shown only when an info.json says what they are.
        if (!online && (!info || online_only)) continue;

        // The spool is addressed by the raw name: a name that is not UTF-8 would otherwise
        // have its replacement text turned into a second, new perch directory, and a
        // spool that cannot be counted shows as empty rather than hiding the perch. A perch
        // removed since the listing is counted as empty and not made again.
        const auto count =
            common::spool::pending_count(found.raw_name, *spool_mirlery, common::PerchRule::Existing);
        const std::uint64_t pending = count ? static_cast<std::uint64_t>(*count) : 0;
        common::PerchInfo entry{
            .id = found.shown_id,
            .pending = pending,
            .state = info ? std::string(common::to_string(info->state)) : std::string("unknown"),
            .online = online,
            .is_live = is_live,
            .turn = turn_word(perch),
        };
        (online ? outcome.online : outcome.offline).push_back(std::move(entry));
        if (count_inbox) {
            (online ? listed.online_inbox : listed.offline_inbox).push_back(inbox_waiting(perch));
            (online ? listed.online_client : listed.offline_client).push_back(info ? info->client.value_or("") : "");
        }
    }
    return listed;
}

}  // namespace

std::expected<common::ListOutcome, std::string> list_result(bool online_only, bool live_only,
                                                            bool include_psyche) {
    auto listed = list_perches(online_only, live_only, include_psyche, false);
    if (!listed) return std::unexpected(listed.error());
    return std::move(listed->outcome);
}

std::expected<ListWithInbox, std::string> list_with_inbox(bool online_only, bool live_only,
                                                          bool include_psyche) {
    return list_perches(online_only, live_only, include_psyche, true);
}

}  // namespace mirl
