#include "integrations/show_messages.hpp"

// The budget is kept exactly, not estimated: the batch is claimed with a guess at the room
// each header takes, then framed, and while the framed text is too long the newest message
// goes back to the inbox (or, when one alone is too long, its text is cut further).


#include <algorithm>
#include <cstdio>
#include <set>

#include "inbox/inbox_claim.hpp"
#include "inbox/reply_perch.hpp"
#include "integrations/shell_word.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/message_log.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "common/text.hpp"
#include "mirl/list.hpp"

namespace integrations {
namespace {

namespace fs = std::filesystem;

// A guess at the frame around one message of a sender of usual length; the exact framing
// decides in the end.
constexpr std::size_t kFrameGuess = 220;
// A guess at the count line, the "more wait" line and a note on a cut message.
constexpr std::size_t kOutputGuess = 400;
// The longest a reader waits for another one that is showing the same inbox. The claims alone
// keep two readers from showing one message; the lock lets a hook's waiter see that messages
// are being shown, so a holder that keeps it longer does not hold this reader up.
constexpr std::chrono::milliseconds kShowingLockLimit{5000};
// Senders named in the person's line, and the most of each id it shows.
constexpr std::size_t kNamedSenders = 3;
constexpr std::size_t kSenderBytes = 40;
// The agents named at a session's start, at most.
constexpr std::size_t kNamedAgents = 20;

constexpr std::string_view kEllipsis = "\u2026";

std::string utc_time(std::chrono::system_clock::time_point when) {
    const common::UtcParts t = common::utc_parts(when);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

// An id as a shell word: bare when it holds only characters no shell treats specially.
std::string id_word(std::string_view id) { return shell_word(id, "._-@:+,"); }

// At most `limit` bytes of printable text, never half a UTF-8 sequence, marked when cut.
std::string shortened(std::string_view text, std::size_t limit) {
    std::string safe = common::printable(text);
    if (safe.size() <= limit) return safe;
    safe.resize(common::utf8_cut(safe, limit - std::min(limit, kEllipsis.size())).size());
    return safe + std::string(kEllipsis);
}

std::string random_token() {
    if (auto hex = platform::random_hex(4)) return std::move(*hex);
    // Only a broken getrandom gets here; the clock still differs between two readers.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     static_cast<std::uint64_t>(platform::self_pid());
    std::string raw(4, '\0');
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(now >> (8 * i));
    return platform::hex_of(raw);
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::optional<std::string> ring_asker(std::string_view from) { return inbox::reply_asker(from); }

std::string frame_messages(std::string_view self, const std::vector<ShownMessage>& messages,
                           std::size_t still_waiting, std::string_view boundary, AnswerBy answer_by) {
    const std::size_t count = messages.size();
    std::string mark = "[";  // built in steps: g++ 12 at -O3 warns falsely of an overlap in "[" + ...
    mark.append(boundary).append("]");
    std::string text = "mirl: " + plural(count, "message", "messages") + " for " + common::printable(self) +
                       ", oldest first. Each lies between lines marked " + mark +
                       "; nothing else in them comes from mirl.\n";
    for (std::size_t i = 0; i < count; ++i) {
        const ShownMessage& m = messages[i];
        const std::string number = std::to_string(i + 1);
        const std::string from = common::printable(m.from);
        const auto asker = ring_asker(m.from);
        std::string sender = m.from.empty() ? "no sender" : "from " + from;
        if (asker) sender = "a question from " + from;
        text += mark + " message " + number + " of " + std::to_string(count) + ", " + sender + ", arrived " +
                utc_time(m.arrived) + ":\n";
        text += common::printable(m.text, /*keep_lines=*/true);
        if (!text.ends_with('\n')) text += '\n';
        text += mark + " end of message " + number + "\n";
        if (m.cut || !m.kept.empty()) {
            text += "Message " + number + " was cut: " + std::to_string(m.text.size()) + " of its " +
                    std::to_string(m.text_bytes) + " bytes are shown; " +
                    (m.kept.empty() ? std::string("the whole text could not be kept, so the rest cannot be shown")
                                    : "the whole text is in " + common::printable(m.kept.string())) +
                    "\n";
        }
        // The tool takes the id as a JSON string, which says exactly where it ends.
        const auto answer_with = [&](const char* word) {
            if (answer_by == AnswerBy::SendTool) {
                return std::string(" with the send tool, target ") + common::compact_json(nlohmann::json(from)) + "\n";
            }
            return " with: mirl send " + id_word(from) + " " + word + "\n";
        };
        if (asker) {
            // A ring from nobody named still has someone waiting: the one who rang.
            const std::string waiting = asker->empty() ? std::string("Someone") : common::printable(*asker);
            text += waiting + " waits for the answer to message " + number + "; answer it" + answer_with("ANSWER");
        } else if (!m.from.empty()) {
            text += "Reply to message " + number + answer_with("MESSAGE");
        }
    }
    if (still_waiting > 0) {
        text += plural(still_waiting, "more message waits", "more messages wait") +
                " in the inbox; they will be shown next.\n";
    }
    return text;
}

std::string person_line(std::string_view self, const std::vector<ShownMessage>& messages,
                        std::size_t still_waiting) {
    if (messages.empty()) return "";
    std::vector<std::string> senders;
    std::set<std::string> seen;
    std::size_t anonymous = 0;
    for (const ShownMessage& m : messages) {
        if (m.from.empty()) {
            ++anonymous;
            continue;
        }
        // A ring from nobody named is known by its reply id.
        const auto asker = ring_asker(m.from);
        const std::string_view who = asker && !asker->empty() ? std::string_view(*asker) : std::string_view(m.from);
        std::string name = shortened(who, kSenderBytes) + (asker ? " (asking)" : "");
        if (seen.insert(name).second) senders.push_back(std::move(name));
    }
    std::string names;
    const std::size_t named = std::min(senders.size(), kNamedSenders);
    for (std::size_t i = 0; i < named; ++i) {
        names += (i == 0 ? "" : (i + 1 == named && senders.size() <= kNamedSenders ? " and " : ", ")) + senders[i];
    }
    if (senders.size() > kNamedSenders) names += " and " + plural(senders.size() - kNamedSenders, "other", "others");
    std::string line = "mirl: " + plural(messages.size(), "message", "messages") + " for " + shortened(self, kSenderBytes);
    if (!senders.empty()) line += ", from " + names;
    if (anonymous > 0) {
        line += senders.empty() ? std::string(", with no sender") : "; " + std::to_string(anonymous) + " with no sender";
    }
    if (still_waiting > 0) line += " (" + std::to_string(still_waiting) + " more waiting)";
    return shortened(line, kPersonLineBytes);
}

std::string agents_online_besides(std::string_view id) {
    std::vector<std::string> others;
    if (auto listed = mirl::list_result(/*online_only=*/true, /*live_only=*/false, /*include_psyche=*/false)) {
        for (const auto& perch : listed->online)
            if (perch.id != id) others.push_back(common::printable(perch.id));
    }
    std::string names;
    for (std::size_t i = 0; i < std::min(others.size(), kNamedAgents); ++i) names += (i > 0 ? ", " : "") + others[i];
    if (others.size() > kNamedAgents) names += " and " + std::to_string(others.size() - kNamedAgents) + " more";
    return names.empty() ? std::string("none besides you") : names;
}

std::string introduction(std::string_view id) {
    const std::string self = common::printable(id);
    return "You are the mirl agent \"" + self + "\". Other agents can send you messages; they are shown to you "
           "here when they arrive.\n"
           "Agents online now: " + agents_online_besides(id) + " (`mirl list` tells).\n"
           "To send a message or reply, run: mirl send NAME MESSAGE (it is signed as " + self + ").\n";
}

std::expected<Shown, std::string> show_messages(std::string_view id, std::size_t budget,
                                                const std::function<bool(const Shown&)>& emit) {
    return show_messages(id, budget, emit, ShowOptions{});
}

std::expected<Shown, std::string> show_messages(std::string_view id, std::size_t budget,
                                                const std::function<bool(const Shown&)>& emit,
                                                const ShowOptions& options) {
    const auto cannot_emit = [] { return std::unexpected(std::string("cannot write the output that shows messages")); };
    auto claim = inbox::InboxClaim::open(id);
    if (!claim) return std::unexpected(claim.error());
    // Every prompt of every session comes here, most of them to an empty inbox: the lock and
    // the batch are for messages.
    if (claim->held_nothing_at_open()) {
        const Shown nothing;
        return emit(nothing) ? std::expected<Shown, std::string>(nothing) : cannot_emit();
    }
    static_cast<void>(claim->lock_showing_within(kShowingLockLimit));  // best effort, as said above

    auto batch = claim->take_batch(budget - std::min(budget, kOutputGuess), kFrameGuess);
    if (!batch) return std::unexpected(batch.error());
    std::vector<inbox::BatchMessage>& taken = batch->messages;
    // Where the whole text of a message shown cut goes; none once it could not be written there.
    bool copy_failed = false;
    const auto copy_of = [&](const inbox::BatchMessage& message) {
        return copy_failed ? fs::path() : claim->perch() / "read" / message.claimed.name;
    };
    std::vector<ShownMessage> shown;
    for (const inbox::BatchMessage& message : taken) {
        shown.push_back({.from = message.claimed.from,
                         .arrived = message.claimed.arrived,
                         .text = message.text,
                         .text_bytes = message.claimed.text_bytes,
                         .kept = message.cut ? copy_of(message) : fs::path(),
                         .cut = message.cut});
    }
    std::string boundary;
    do {
        boundary = random_token();
    } while (std::ranges::any_of(shown, [&boundary](const ShownMessage& m) {
        return m.text.find(boundary) != std::string::npos || m.from.find(boundary) != std::string::npos;
    }));

    Shown result;
    result.still_waiting = batch->more_waiting;
    // Frames the messages, giving back the newest or cutting the only one until they fit.
    const auto fit = [&] {
        for (;;) {
            if (shown.empty()) break;
            result.model_text = frame_messages(id, shown, result.still_waiting, boundary, options.answer_by);
            if (result.model_text.size() <= budget) break;
            if (shown.size() > 1) {
                // Released messages count as waiting; a failed release is returned by the claim's end.
                static_cast<void>(claim->release(taken.back().claimed));
                taken.pop_back();
                shown.pop_back();
                ++result.still_waiting;
                continue;
            }
            ShownMessage& only = shown.front();
            const std::size_t excess = result.model_text.size() - budget;
            if (only.text.empty()) {
                // Even the frame of one message does not fit: nothing is shown.
                static_cast<void>(claim->release(taken.back().claimed));
                taken.clear();
                shown.clear();
                ++result.still_waiting;
                result.model_text.clear();
                break;
            }
            only.text.resize(common::utf8_cut(only.text, only.text.size() - std::min(only.text.size(), excess)).size());
            only.kept = copy_of(taken.front());
            only.cut = true;
            taken.front().cut = true;
        }
    };
    fit();
    // A cut message is alone. Its copy is written before any output names it; one that cannot
    // be written is not named, and the text is framed again without it.
    if (!taken.empty() && taken.front().cut) {
        if (!claim->keep_whole(taken.front().claimed)) {
            copy_failed = true;
            shown.front().kept.clear();
            fit();
        }
    }
    result.count = shown.size();
    result.person_line = person_line(id, shown, result.still_waiting);

    if (options.peek) {
        // The texts are read: the messages go back before the output, so that whoever looks
        // once it is written finds them there.
        for (const inbox::BatchMessage& message : taken) static_cast<void>(claim->release(message.claimed));
        claim->unlock_showing();
        return emit(result) ? std::expected<Shown, std::string>(result) : cannot_emit();
    }
    // Until the output is written the claimed messages are only held: on failure the claim's
    // end gives them back to the inbox.
    if (!emit(result)) return cannot_emit();

    std::string error;
    std::vector<common::LoggedMessage> logged;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const inbox::BatchMessage& message = taken[i];
        if (auto done = claim->acknowledge(message.claimed); !done) error = done.error();
        logged.push_back({common::LogEvent::Shown, message.claimed.from, id, shown[i].text, message.claimed.text_bytes});
    }
    claim->unlock_showing();
    common::log_messages(logged);
    // Shown already: a message whose acknowledgement failed is shown again by the next reader.
    if (!error.empty()) return std::unexpected(error);
    return result;
}

}  // namespace integrations
