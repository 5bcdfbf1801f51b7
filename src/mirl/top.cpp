/*
 * Gathers one row per agent from three sources, matched by id: the perch listing, the marks kept
 * in each perch's directory, and the message log. The listing comes first and is the only source
 * whose failure is returned; what the others lack stays unset in the row. The rows are chosen and
 * ordered before the marks and the log are read, so that work is done only for rows that will be
 * shown.
 */
#include "mirl/top.hpp"

#include <algorithm>

#include "common/mirlery.hpp"
#include "mirl/list.hpp"
#include "mirl/log.hpp"

namespace mirl {

std::expected<std::vector<TopRow>, std::string> top_rows(const std::vector<std::string>& ids) {
    auto listed = list_with_inbox(false, false, false);
    if (!listed) return std::unexpected(listed.error());
    std::vector<TopRow> rows;
    const auto add = [&rows](const common::PerchInfo& perch, std::uint64_t inbox, const std::string& client) {
        rows.push_back({.id = perch.id, .client = client, .online = perch.online, .inbox = inbox, .spool = perch.pending});
    };
    // The inbox counts and clients stand in lists parallel to the perches: index i means the same
    // perch in all three.
    for (std::size_t i = 0; i < listed->outcome.online.size(); ++i)
        add(listed->outcome.online[i], listed->online_inbox[i], listed->online_client[i]);
    for (std::size_t i = 0; i < listed->outcome.offline.size(); ++i)
        add(listed->outcome.offline[i], listed->offline_inbox[i], listed->offline_client[i]);
    if (ids.empty()) {
        std::ranges::sort(rows, {}, &TopRow::id);
    } else {
        std::vector<TopRow> chosen;
        for (const std::string& id : ids) {
            const auto found = std::ranges::find(rows, id, &TopRow::id);
            chosen.push_back(found != rows.end() ? std::move(*found) : TopRow{.id = id});
        }
        rows = std::move(chosen);
    }
    for (TopRow& row : rows) {
        const auto perch = common::perch_dir(row.id);
        // An id without a perch keeps its row, with no turn and no restart count.
        if (!perch || !*perch) continue;
        row.turn = inbox::read_turn_mark(**perch);
        row.restarts = inbox::read_restart_count(**perch);
    }
    // The log holds both directions: one reading finds every row's last in and out.
    LogQuery query;
    for (const TopRow& row : rows) query.ids.push_back(row.id);
    const auto read = read_log(query, [&rows](const LogEntry& entry) {
        if (entry.event == "drained") return true;  // the same message was logged when queued
        for (TopRow& row : rows) {
            // Each match replaces the one before, so the last entry handed over wins. The two
            // tests are independent: one message can be the last out of one row and the last in of
            // another.
            if (entry.to == row.id) row.last_in = LastMessage{entry.from, entry.time, entry.text};
            if (entry.from == row.id) row.last_out = LastMessage{entry.to, entry.time, entry.text};
        }
        return true;
    });
    // A log that cannot be read leaves the last messages out; the rest is still worth showing.
    (void)read;
    return rows;
}

}  // namespace mirl
