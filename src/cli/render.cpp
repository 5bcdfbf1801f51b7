/*
 * Turns the outcome structs of the commands into the text a person reads; nothing here prints or
 * changes state, each function just returns a string. Ids, names and message texts pass through
 * shown or shown_text before they are joined into a line, and colour is added last through paint.
 * That order matters in the tables: widths are measured on the cleaned, unpainted text, because
 * escape sequences would otherwise count as visible characters and push the columns out of line.
 */
#include "cli/render.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "platform/clock.hpp"
#include "mirl/doctor.hpp"
#include "mirl/status_text.hpp"

namespace cli {

namespace {

// Counts UTF-8 characters rather than bytes by skipping continuation bytes, whose top two bits are
// 10. "é" is the bytes C3 A9: C3 counts, A9 does not, so the width is 1.
std::size_t width(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string pad(std::string text, std::size_t to) {
    // The min keeps the unsigned subtraction from wrapping: text already wider than `to` gets no
    // spaces and is never cut.
    text.append(to - std::min(to, width(text)), ' ');
    return text;
}

}  // namespace

std::string shown(std::string_view text) { return common::printable(text); }

std::string shown_text(std::string_view text) { return common::printable(text, /*keep_lines=*/true); }

// The closing reset ends the colour with the text, so whatever follows prints plainly.
std::string paint(bool colour, const std::string& text, const char* sgr) {
    return colour ? "\x1b[" + std::string(sgr) + "m" + text + "\x1b[0m" : text;
}

std::string send_text(const common::SendOutcome& outcome) {
    return mirl::send_status_text(outcome.status, shown(outcome.target), mirl::Reader::Person);
}

std::string ring_text(const common::RingOutcome& outcome) {
    // A missing reply is passed on as an empty string; the status decides the wording.
    return mirl::ring_status_text(outcome.status, shown(outcome.target), shown_text(outcome.reply.value_or("")),
                                  mirl::Reader::Person);
}

std::string list_text(const mirl::ListWithInbox& listed, bool colour) {
    // PENDING: queued in the spool; INBOX: delivered, waiting to be shown.
    // CLIENT: what the agent runs, "-" when no `mirl run` recorded it.
    std::vector<std::vector<std::string>> rows{{"ID", "STATE", "CLIENT", "ONLINE", "LIVE", "PENDING", "INBOX"}};
    // Pairs each list of perches with its inbox counts and clients, which are matched by index.
    // Online perches come first in the table.
    const struct {
        const std::vector<common::PerchInfo>* perches;
        const std::vector<std::uint64_t>* inbox;
        const std::vector<std::string>* client;
    } groups[] = {{&listed.outcome.online, &listed.online_inbox, &listed.online_client},
                  {&listed.outcome.offline, &listed.offline_inbox, &listed.offline_client}};
    for (const auto& group : groups)
        for (std::size_t i = 0; i < group.perches->size(); ++i) {
            const common::PerchInfo& perch = (*group.perches)[i];
            // The client list may be shorter than the perch list, and the row then shows "-". The
            // inbox list is indexed without such a check, so it must hold an entry for every
            // perch.
            const std::string client = i < group.client->size() ? shown((*group.client)[i]) : "";
            // The turn's mark rides in the state column: busy or idle once a hook has marked it.
            const std::string state = shown(perch.state) + (perch.turn ? " (" + *perch.turn + ")" : "");
            // The cells must keep the order of the header row; the colouring below finds ONLINE by
            // its index, 3.
            rows.push_back({shown(perch.id), state, client.empty() ? "-" : client,
                            perch.online ? "yes" : "no", perch.is_live ? "yes" : "no", std::to_string(perch.pending),
                            std::to_string((*group.inbox)[i])});
        }
    // Only the header row is there.
    if (rows.size() == 1) return "no perches\n";

    std::vector<std::size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
    std::string out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (std::size_t i = 0; i < rows[r].size(); ++i) {
            const std::string& cell = rows[r][i];
            // Only a "yes" under ONLINE turns green; r > 0 leaves the header out.
            line += r > 0 && i == 3 && cell == "yes" ? paint(colour, cell, "32") : cell;
            // Pads by the plain cell, not the painted one, plus a gap of two. With "alice" as the
            // longest id, the "ID" heading gets 5 + 2 - 2 = 5 spaces. The last column gets none,
            // so lines have no trailing blanks.
            if (i + 1 < rows[r].size()) line.append(widths[i] + 2 - width(cell), ' ');
        }
        out += (r == 0 ? paint(colour, line, "1") : line) + "\n";
    }
    return out;
}

std::string stop_text(const common::StopOutcome& outcome) {
    if (outcome.stopped.empty()) return "nothing to stop\n";
    std::string names;
    for (std::size_t i = 0; i < outcome.stopped.size(); ++i) names += (i > 0 ? ", " : "") + shown(outcome.stopped[i]);
    return "stopped " + names + "\n";
}

std::string wait_text(mirl::WaitEnd end) {
    switch (end) {
        case mirl::WaitEnd::Arrived:
            return "mirl: new messages are waiting; they are shown with this turn. Then run `mirl wait` in the "
                   "background again to be woken for the next ones.\n";
        case mirl::WaitEnd::Listening: return "mirl: a `mirl wait` is listening already; nothing to do.\n";
        case mirl::WaitEnd::Ended: return "mirl: the session has ended; no more waiting.\n";
        case mirl::WaitEnd::TimedOut:
            return "mirl: no message for a day. Run `mirl wait` in the background again to go on listening.\n";
    }
    return "";
}

std::string forget_text(const common::ForgetOutcome& outcome) {
    const std::string id = shown(outcome.id);
    switch (outcome.status) {
        case common::ForgetStatus::Forgotten:
            return "forgot " + id;
        case common::ForgetStatus::NoPerch:
            return "no perch named " + id;
        case common::ForgetStatus::Online:
            return id + " is online: stop it first";
        case common::ForgetStatus::HoldsMessages:
            // The one status whose sentence needs the counts, built below.
            break;
    }
    const auto messages = [](std::uint64_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); };
    std::string held;
    if (outcome.inbox > 0) held = messages(outcome.inbox) + " in its inbox";
    if (outcome.spool > 0) {
        // The noun is left out after an inbox part: 1 in the inbox and 2 in the spool read "1
        // message in its inbox and 2 in its spool".
        held += held.empty() ? messages(outcome.spool) + " in its spool" : " and " + std::to_string(outcome.spool) + " in its spool";
    }
    return id + " still holds " + held + "; not forgotten";
}

std::string doctor_text(const common::DoctorOutcome& outcome, bool colour) {
    // Measured on the shown form, since that is what gets padded.
    std::size_t name_width = 0;
    for (const auto& check : outcome.checks) name_width = std::max(name_width, width(shown(check.name)));
    std::string out;
    for (const auto& check : outcome.checks) {
        // Any status other than pass or warn is painted red.
        const char* sgr = mirl::has_status(check, mirl::CheckStatus::Pass)   ? "32"
                          : mirl::has_status(check, mirl::CheckStatus::Warn) ? "33"
                                                                             : "31";
        // Padding comes before painting, so the escape bytes don't count towards the 4 columns.
        out += paint(colour, pad(shown(check.status), 4), sgr) + "  " + pad(shown(check.name), name_width) + "  " +
               shown(check.detail) + "\n";
    }
    out += std::to_string(outcome.pass_count) + " pass, " + std::to_string(outcome.warn_count) + " warn, " +
           std::to_string(outcome.fail_count) + " fail\n";
    const bool layout_failed = std::ranges::any_of(outcome.checks, [](const common::DoctorCheck& check) {
        // Matches the check by its exact name; if that name changes, the hint silently disappears.
        return check.name == "vesk layout" && mirl::has_status(check, mirl::CheckStatus::Fail);
    });
    if (layout_failed) out += "run `mirl init` to create the home's missing directories\n";
    return out;
}

std::string inbox_header(std::string_view from, bool colour) {
    return paint(colour, from.empty() ? "no sender" : "from " + shown(from), "1");
}

// A message that waited in a spool is logged when queued and again when drained into the
// inbox; a mark tells the two lines apart. Line feeds in the text are shown as '?'.
std::string log_text(const mirl::LogEntry& entry) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(entry.time);
    const std::tm parts = platform::local_calendar_of(seconds);
    char clock[16];
    // Local time without the date: 8 characters and the terminating null fit in the 16 bytes.
    std::strftime(clock, sizeof clock, "%H:%M:%S", &parts);
    std::string line = std::string(clock) + "  " + (entry.from.empty() ? "(no sender)" : shown(entry.from)) +
                       " \u2192 " + shown(entry.to) + "  " + shown(entry.text);
    // text_bytes is present when the logged text was cut, and gives the full size.
    if (entry.text_bytes) line += " [cut; " + std::to_string(*entry.text_bytes) + " bytes in all]";
    // Other events get no mark.
    if (entry.event == "queued") line += "  (queued)";
    if (entry.event == "drained") line += "  (delivered from the queue)";
    if (entry.event == "shown") line += "  (shown)";
    return line;
}

}  // namespace cli
