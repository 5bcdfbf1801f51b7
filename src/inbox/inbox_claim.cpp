/*
 * Lets several readers share one inbox without two of them taking the same message. A message is
 * claimed by renaming it into the reader's own locked directory, and leaves that directory by
 * being deleted once acknowledged or renamed back when released. Opening first returns what dead
 * readers held; after that a caller lists or takes messages, reads their text, and acknowledges or
 * releases each one. The shared State keeps the claimed names and the open descriptors, and both
 * are updated only after the rename or removal they record has succeeded. Whatever is still
 * claimed at destruction goes back to the inbox.
 */
#include "inbox/inbox_claim.hpp"

// Every entry is reached through descriptors opened without following links: a link or FIFO
// planted in the inbox is neither listed, read through nor moved as a message. The claim
// directories are claim_dir's, message files message_file's; batches are taken in
// claim_batch.cpp and the showing lock is showing_lock.cpp's.

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "common/text.hpp"
#include "inbox/claim_dir.hpp"
#include "inbox/claim_state.hpp"
#include "inbox/message_file.hpp"

namespace inbox {
namespace {

// Hands valid UTF-8 `text` on in pieces of at most `most` bytes, never splitting a character.
bool hand_on(std::string_view text, std::size_t most, const std::function<bool(std::string_view)>& piece) {
    // Returns false as soon as the receiver refuses a piece; what is left of the text is then
    // dropped.
    while (!text.empty()) {
        std::size_t cut = common::utf8_cut(text, most).size();
        // A cut of 0 would remove nothing and the loop would never end. read_text passes at least
        // 4, so there a whole character always fits.
        if (cut == 0) cut = std::min<std::size_t>(4, text.size());  // most < 4: one whole character
        if (!piece(text.substr(0, cut))) return false;
        text.remove_prefix(cut);
    }
    return true;
}

}  // namespace

std::expected<bool, std::string> InboxClaim::State::ensure_inbox() {
    // The descriptor is opened once and kept. While there is none, each call tries again, so an
    // inbox made after this claim was opened is still found.
    if (inbox.valid()) return true;
    auto opened = platform::open_directory_at(perch, "inbox");
    if (opened) {
        inbox = std::move(*opened);
        return true;
    }
    switch (opened.error().kind) {
        // Not an error: waiting() and look() treat a missing inbox as an empty one.
        case platform::Fail::NotFound: return false;
        case platform::Fail::NotDirectory:
        case platform::Fail::IsLink: return std::unexpected("the inbox of " + shown_id + " is not a directory");
        default: return std::unexpected(platform::errno_text("cannot read the inbox of " + shown_id, opened.error().code));
    }
}

void InboxClaim::State::release_all() {
    for (const std::string& name : claimed) {
        (void)platform::rename_at(claim, name, inbox, name);  // best effort: a leftover returns with the claim
    }
    // Noted before the set is cleared, since it decides below whether the inbox needs a flush.
    const bool returned = !claimed.empty();
    claimed.clear();
    looked.clear();
    if (claim.valid()) {
        // The renames are flushed before the directory they came from is removed.
        if (returned) (void)platform::sync(inbox);  // best effort, as above
        // Removal fails while a message that could not be moved back is still inside. The handle,
        // and the lock with it, then stays until the State is destroyed, after which another
        // reader's open can return the rest.
        if (platform::remove_dir_at(inbox, claim_name)) claim.reset();
    }
}

InboxClaim::InboxClaim(std::unique_ptr<State> state) : state_(std::move(state)) {}
InboxClaim::InboxClaim(InboxClaim&&) noexcept = default;
InboxClaim& InboxClaim::operator=(InboxClaim&& other) noexcept {
    if (this != &other) {
        // Replacing the pointer alone would destroy the old State without moving its messages
        // back, as State has no destructor that does so.
        if (state_) state_->release_all();
        state_ = std::move(other.state_);
    }
    return *this;
}
InboxClaim::~InboxClaim() {
    // A moved-from claim has no State. The other methods do not check for that, so such an object
    // may only be assigned to or destroyed.
    if (state_) state_->release_all();
}

std::expected<InboxClaim, std::string> InboxClaim::open(std::string_view id) {
    auto path = common::perch_dir(id);
    if (!path) return std::unexpected(path.error());
    auto state = std::make_unique<State>();
    // Set before the first use of no_perch(), which builds its text from it.
    state->shown_id = common::lossy_utf8(id);
    if (!*path) return std::unexpected(state->no_perch());
    state->perch_path = std::move(**path);
    auto perch = platform::open_directory_in(state->perch_path);
    if (!perch) {
        const platform::Fail kind = perch.error().kind;
        // A missing perch, a link and a plain file at its name are all reported alike, as no such
        // perch.
        if (kind == platform::Fail::NotFound || kind == platform::Fail::NotDirectory || kind == platform::Fail::IsLink) {
            return std::unexpected(state->no_perch());
        }
        return std::unexpected(platform::errno_text("cannot open the perch " + state->shown_id, perch.error().code));
    }
    state->perch = std::move(*perch);
    auto has_inbox = state->ensure_inbox();
    if (!has_inbox) return std::unexpected(has_inbox.error());
    if (*has_inbox) {
        const Fd& inbox = state->inbox;
        // Claim directories are listed along with messages because a message held by another
        // reader also counts against held_nothing.
        auto names = platform::list_names_at(inbox, [](std::string_view name) {
            return name.starts_with(kClaimPrefix) || name.ends_with(kMessageSuffix);
        });
        if (!names) {
            return std::unexpected(platform::errno_text("cannot read the inbox of " + state->shown_id, names.error().code));
        }
        // Taken from the listing made before abandoned claims are returned: an inbox with one
        // claim directory and no message gives false.
        state->held_nothing = names->empty();
        for (const std::string& name : *names) {
            if (name.starts_with(kClaimPrefix)) return_abandoned(inbox, name);
        }
    }
    return InboxClaim(std::move(state));
}

bool InboxClaim::held_nothing_at_open() const { return state_->held_nothing; }

std::expected<std::vector<std::string>, std::string> InboxClaim::waiting() const {
    auto has_inbox = state_->ensure_inbox();
    if (!has_inbox) return std::unexpected(has_inbox.error());
    // No inbox means nothing is waiting, so callers get an empty list and need no case of their
    // own.
    if (!*has_inbox) return std::vector<std::string>{};
    auto names = list_messages(state_->inbox);
    if (!names) {
        return std::unexpected(platform::errno_text("cannot read the inbox of " + state_->shown_id, names.error().code));
    }
    return std::move(*names);
}

// Describes a message without claiming it, so another reader may still take it. An empty result
// means there is no such message to open now.
std::expected<std::optional<ClaimedMessage>, std::string> InboxClaim::look(std::string_view name) const {
    auto has_inbox = state_->ensure_inbox();
    if (!has_inbox) return std::unexpected(has_inbox.error());
    if (!*has_inbox) return std::nullopt;
    const std::string entry(name);
    auto file = open_message(state_->inbox, entry);
    if (!file) return std::unexpected(file.error());
    if (!*file) return std::nullopt;
    auto described = describe(**file, entry);
    if (!described) return std::unexpected(described.error());
    // Keeps the descriptor the description was made from, so that read_text applies the offset and
    // size to the same file. A second look at the name replaces the first descriptor.
    state_->looked.insert_or_assign(entry, std::move(**file));
    return std::optional<ClaimedMessage>(std::move(*described));
}

std::expected<std::optional<ClaimedMessage>, std::string> InboxClaim::take_next() {
    auto names = waiting();
    if (!names) return std::unexpected(names.error());
    std::size_t at = 0;
    return take_first_of(*names, at);
}

// Claims the first name from `at` on that can still be had. `at` moves past a name before it is
// tried, so take_batch can go on through one listing: with a, b, c where a is already gone, the
// call claims b and leaves `at` at 2, and the next begins with c.
std::expected<std::optional<ClaimedMessage>, std::string> InboxClaim::take_first_of(
    const std::vector<std::string>& names, std::size_t& at) {
    State& s = *state_;
    while (at < names.size()) {
        const std::string& name = names[at++];
        // Made only once there is a name to try, so a reader of an empty inbox leaves no claim
        // directory behind.
        if (auto made = s.ensure_claim(); !made) return std::unexpected(made.error());
        // The rename is what decides between readers: it succeeds for one of them, and the others
        // find the name gone.
        if (auto moved = platform::rename_at(s.inbox, name, s.claim, name); !moved) {
            if (moved.error().kind == platform::Fail::NotFound) continue;  // another reader took it
            return std::unexpected(platform::errno_text("cannot claim " + common::lossy_utf8(name), moved.error().code));
        }
        // Recorded before the file is opened, because release() refuses a name that is not in the
        // set and release_all() returns only those that are.
        s.claimed.insert(name);
        ClaimedMessage held;
        // The name is enough here, as release() uses no other field.
        held.name = name;
        auto file = open_message(s.claim, name);
        if (!file || !*file) {
            // Swapped for something that is not a message after the listing: it goes back,
            // never read through, and the listing leaves it out from now on.
            (void)release(held);  // best effort: the claim returns it otherwise
            if (!file) return std::unexpected(file.error());
            continue;
        }
        auto described = describe(**file, name);
        if (!described) {
            (void)release(held);  // best effort, as above
            return std::unexpected(described.error());
        }
        s.looked.insert_or_assign(name, std::move(**file));  // read_text takes it from there
        return std::optional<ClaimedMessage>(std::move(*described));
    }
    return std::nullopt;
}

// Reads the text block by block and hands it on as valid UTF-8. With blocks of 4 bytes, "ab€" is
// read as 61 62 E2 82 and then AC: the first round hands on "ab" and carries E2 82, the second
// completes the character.
std::expected<void, std::string> InboxClaim::read_text(const ClaimedMessage& message, std::uint64_t limit,
                                                       const std::function<bool(std::string_view piece)>& piece,
                                                       std::size_t piece_bytes) const {
    State& s = *state_;
    if (!s.inbox.valid()) return std::unexpected("no message " + common::lossy_utf8(message.name) + " to read");
    std::expected<std::optional<Fd>, std::string> file = std::optional<Fd>();
    // The kept descriptor is used up by one read. A later read of the same message opens it by
    // name, in the claim directory if it is claimed and in the inbox otherwise.
    if (auto held = s.looked.extract(message.name)) {
        file = std::optional<Fd>(std::move(held.mapped()));
    } else {
        file = open_message(s.dir_of(message.name), message.name);
    }
    if (!file) return std::unexpected(file.error());
    if (!*file) {
        if (s.claimed.contains(message.name)) {
            return std::unexpected("the claimed message " + common::lossy_utf8(message.name) + " is gone");
        }
        return {};  // a message only looked at was taken meanwhile
    }
    // Room for the longest UTF-8 character, which hand_on needs to make progress without splitting
    // one.
    piece_bytes = std::max<std::size_t>(piece_bytes, 4);
    const std::uint64_t total = std::min(message.text_bytes, limit);
    // True when the limit ends the reading before the text does. The unfinished character at that
    // point is then left out, not shown as U+FFFD: "ab€" with limit 4 gives "ab".
    const bool cut = total < message.text_bytes;
    std::string raw;  // the carried tail of the last read, then the new bytes
    // No bigger than the text: a short message then touches no fresh pages, each a fault.
    const auto buffer_bytes = std::min<std::uint64_t>(piece_bytes, std::max<std::uint64_t>(total, 1));
    // Large enough for every read below, as `want` is at most piece_bytes and at most total. An
    // empty text gets one byte and never enters the loop.
    std::string buffer(static_cast<std::size_t>(buffer_bytes), '\0');
    for (std::uint64_t done = 0; done < total;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, total - done));
        const auto read = platform::read_into(**file, message.text_offset + done, std::span(buffer.data(), want));
        if (!read) {
            return std::unexpected(platform::errno_text("cannot read " + common::lossy_utf8(message.name), read.error().code));
        }
        const std::size_t got = *read;
        if (got == 0) break;  // shorter than when it was claimed: hand on what there was
        done += got;
        raw.append(buffer.data(), got);
        const bool last = done >= total;
        std::size_t keep = common::utf8_unfinished_tail(raw);
        if (last && !cut) keep = 0;  // the text's end: an unfinished sequence is ill-formed
        // Replacing ill-formed bytes can make the text longer than what was read, since U+FFFD
        // takes three bytes; hand_on therefore cuts it to piece_bytes again.
        const std::string shown = common::lossy_utf8(std::string_view(raw).substr(0, raw.size() - keep));
        raw.erase(0, raw.size() - keep);
        // A receiver that stops early is no failure. One that stops because of an error must
        // remember it itself, as keep_whole does.
        if (!hand_on(shown, piece_bytes, piece)) return {};
        if (last) break;
    }
    return {};
}

std::expected<void, std::string> InboxClaim::acknowledge(const ClaimedMessage& message) {
    State& s = *state_;
    if (!s.claimed.contains(message.name)) return std::unexpected(common::lossy_utf8(message.name) + " is not claimed");
    // A file that is already gone counts as removed, since that is the state asked for.
    if (auto removed = platform::remove_file_at(s.claim, message.name);
        !removed && removed.error().kind != platform::Fail::NotFound) {
        return std::unexpected(platform::errno_text("cannot remove " + common::lossy_utf8(message.name) + " from the inbox",
                                                    removed.error().code));
    }
    // Reached only after the removal, so a message that could not be removed stays claimed: the
    // call can be repeated, or release_all returns it.
    s.claimed.erase(message.name);
    s.looked.erase(message.name);
    return {};
}

std::expected<std::filesystem::path, std::string> InboxClaim::keep_whole(const ClaimedMessage& message) {
    State& s = *state_;
    if (!s.claimed.contains(message.name)) return std::unexpected(common::lossy_utf8(message.name) + " is not claimed");
    auto read_dir = platform::open_private_directory(s.perch, "read");
    if (!read_dir) return std::unexpected(read_dir.error());
    // The copy holds the text alone, as its reader is told it does: the sender line is the
    // wire's, not the message's. The claimed file stays until the reader acknowledges it.
    auto copy = platform::DurableFile::create(*read_dir, "." + message.name + ".tmp");
    if (!copy) return std::unexpected(copy.error());
    std::optional<std::string> failed;
    // read_text reports only its own errors, so a failed append is carried out through `failed`
    // and checked separately. With the largest limit the text is never cut short.
    auto read = read_text(message, UINT64_MAX, [&](std::string_view piece) {
        if (auto put = copy->append(piece); !put) failed = put.error();
        return !failed;
    });
    if (!read) return std::unexpected(read.error());
    if (failed) return std::unexpected(*failed);
    // The copy is written under a temporary name and gets the message's name only here, so a
    // failed read or append above never leaves a partial text under that name.
    if (auto done = copy->commit(message.name); !done) return std::unexpected(done.error());
    return s.perch_path / "read" / message.name;
}

std::expected<void, std::string> InboxClaim::release(const ClaimedMessage& message) {
    State& s = *state_;
    if (!s.claimed.contains(message.name)) return std::unexpected(common::lossy_utf8(message.name) + " is not claimed");
    // The message goes back under its own name. If the rename fails it stays in the claimed set,
    // and release_all tries once more.
    if (auto moved = platform::rename_at(s.claim, message.name, s.inbox, message.name); !moved) {
        return std::unexpected(platform::errno_text("cannot return " + common::lossy_utf8(message.name) + " to the inbox",
                                                    moved.error().code));
    }
    s.claimed.erase(message.name);
    s.looked.erase(message.name);
    return {};
}

const std::filesystem::path& InboxClaim::perch() const { return state_->perch_path; }

}  // namespace inbox
