#include "inbox/inbox_claim.hpp"

// Every entry is reached through descriptors opened without following links: a link or FIFO
// planted in the inbox is neither listed, read through nor moved as a message. A reader's
// claim directory is `inbox/.claim-<pid>-<random>`; it is made, locked and then checked to
// still be the directory at its name, because a reader returning abandoned claims may take
// the lock of a directory made that instant (before its maker locked it) and remove it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "common/errors.hpp"
#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/mirlery.hpp"
#include "common/private_files.hpp"
#include "common/protocol.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace inbox {
namespace {

using common::Fd;

constexpr std::string_view kSuffix = ".msg";
constexpr std::string_view kClaimPrefix = ".claim-";
constexpr std::string_view kShowingLock = ".inbox-showing.lock";
// A sender line longer than any id is kept only this far: `send` never writes one.
constexpr std::size_t kLongestFrom = 4096;

Fd open_dir_at(int parent, const char* name) {
    return Fd{::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
}

bool is_regular_at(int dir, const std::string& name) {
    struct stat status {};
    return ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

// Finished messages: regular files named `*.msg`, oldest name first.
std::expected<std::vector<std::string>, int> list_messages(int inbox) {
    auto names = common::list_names_at(inbox, [](std::string_view name) { return name.ends_with(kSuffix); });
    if (!names) return names;
    std::erase_if(*names, [inbox](const std::string& name) { return !is_regular_at(inbox, name); });
    return names;
}

bool read_fully_at(int fd, char* into, std::size_t size, std::uint64_t offset, std::size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Opens a message file for reading; nullopt when it is gone or not a regular file.
std::expected<std::optional<Fd>, std::string> open_message(int dir, const std::string& name) {
    Fd file{::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!file.valid()) {
        const int error = errno;
        if (error == ENOENT || error == ELOOP) return std::nullopt;
        return std::unexpected(common::errno_text("cannot read " + common::lossy_utf8(name), error));
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return std::optional<Fd>(std::move(file));
}

// Sender, where the text starts and how long it is, reading no more than the sender line.
std::expected<ClaimedMessage, std::string> describe(int file, const std::string& name) {
    const auto failed = [&name] { return common::errno_text("cannot read " + common::lossy_utf8(name), errno); };
    struct stat status {};
    if (::fstat(file, &status) != 0) return std::unexpected(failed());
    const auto size = static_cast<std::uint64_t>(status.st_size);
    ClaimedMessage message;
    message.name = name;

    std::array<char, 4096> buffer;
    std::size_t got = 0;
    if (!read_fully_at(file, buffer.data(), common::reply_to_prefix.size(), 0, got)) return std::unexpected(failed());
    std::uint64_t offset = 0;
    if (std::string_view(buffer.data(), got) == common::reply_to_prefix) {
        offset = common::reply_to_prefix.size();
        std::string from;
        for (;;) {
            if (!read_fully_at(file, buffer.data(), buffer.size(), offset, got)) return std::unexpected(failed());
            const std::string_view chunk(buffer.data(), got);
            const std::size_t end = chunk.find('\n');
            const std::string_view part = chunk.substr(0, end);
            from.append(part.substr(0, kLongestFrom - std::min(kLongestFrom, from.size())));
            offset += part.size();
            if (end != std::string_view::npos) {
                ++offset;  // the line feed
                break;
            }
            if (got < buffer.size()) break;  // the whole file is the sender line
        }
        message.from = common::lossy_utf8(from);
    }
    message.text_offset = std::min(offset, size);
    std::uint64_t text_end = size;
    if (text_end > message.text_offset) {
        char last = 0;
        if (!read_fully_at(file, &last, 1, size - 1, got)) return std::unexpected(failed());
        if (got == 1 && last == '\n') --text_end;
    }
    message.text_bytes = text_end - message.text_offset;

    // Names start with the nanoseconds at which the message entered the inbox; for any
    // other name the file's time is the best guess.
    const std::string_view digits = std::string_view(name).substr(0, 20);
    if (const auto ns = common::parse_decimal(digits, UINT64_MAX); ns && digits.size() == 20) {
        message.arrived = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(*ns)));
    } else {
        message.arrived = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    }
    return message;
}

// How many bytes at the end of `bytes` start a UTF-8 sequence that may yet be completed by
// what follows. Cutting before them decodes exactly as the whole text would: the decoder never
// takes a byte that is not a continuation byte into an earlier sequence.
std::size_t incomplete_tail(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<std::uint8_t>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// Hands valid UTF-8 `text` on in pieces of at most `most` bytes, never splitting a character.
bool hand_on(std::string_view text, std::size_t most, const std::function<bool(std::string_view)>& piece) {
    while (!text.empty()) {
        std::size_t cut = std::min(most, text.size());
        if (cut < text.size()) {
            while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
            if (cut == 0) cut = std::min<std::size_t>(4, text.size());  // most < 4: one whole character
        }
        if (!piece(text.substr(0, cut))) return false;
        text.remove_prefix(cut);
    }
    return true;
}

std::string random_suffix() {
    if (auto hex = common::random_hex(8)) return std::move(*hex);
    // Only a broken getrandom gets here: the name already holds our pid, and a taken name is tried again.
    return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Returns every message of an abandoned claim directory to the inbox and removes it. Only a
// directory whose lock we take is touched: its reader is gone (or it is a reader's brand-new
// directory, which that reader notices and replaces).
void return_abandoned(int inbox, const std::string& name) {
    Fd claim = open_dir_at(inbox, name.c_str());
    if (!claim.valid()) return;
    if (::flock(claim.get(), LOCK_EX | LOCK_NB) != 0) return;  // its reader lives
    auto held = common::list_names_at(claim.get(), [](std::string_view entry) { return entry.ends_with(kSuffix); });
    if (!held) return;  // best effort: the next reader tries again
    bool all_back = true;
    for (const std::string& message : *held) {
        if (!is_regular_at(claim.get(), message) ||
            ::renameat(claim.get(), message.c_str(), inbox, message.c_str()) != 0) {
            all_back = false;
        }
    }
    // The messages must be back in the inbox on disk before their claim stops existing.
    if (!held->empty()) (void)::fsync(inbox);  // best effort: a lost rename leaves them claimed, not lost
    if (all_back) (void)::unlinkat(inbox, name.c_str(), AT_REMOVEDIR);  // best effort: fails while not empty
}

}  // namespace

struct InboxClaim::State {
    std::filesystem::path perch_path;
    std::string shown_id;
    Fd perch;
    Fd inbox;  // invalid while the perch has no inbox
    Fd claim;  // the claim directory, locked; invalid until the first message is claimed
    std::string claim_name;
    std::set<std::string> claimed;  // held here, neither acknowledged nor released
    // Messages looked at or claimed, opened then, until their text is read: a reader that
    // claims one afterwards moves its name, not the file this descriptor reads.
    std::map<std::string, Fd> looked;
    Fd showing;                     // the perch-wide lock file while held

    std::string no_perch() const { return "no perch named " + shown_id; }

    // Opens the inbox if it exists by now; false when it does not (yet).
    std::expected<bool, std::string> ensure_inbox() {
        if (inbox.valid()) return true;
        inbox = open_dir_at(perch.get(), "inbox");
        if (inbox.valid()) return true;
        const int error = errno;
        if (error == ENOENT) return false;
        if (error == ENOTDIR || error == ELOOP) return std::unexpected("the inbox of " + shown_id + " is not a directory");
        return std::unexpected(common::errno_text("cannot read the inbox of " + shown_id, error));
    }

    std::expected<void, std::string> ensure_claim() {
        if (claim.valid()) return {};
        int failure = 0;
        for (int attempt = 0; attempt < 8; ++attempt) {
            const std::string name = std::string(kClaimPrefix) + std::to_string(::getpid()) + "-" + random_suffix();
            auto made = common::make_private_directory(inbox.get(), name);
            // Another reader may take a new claim directory for a dead reader's and remove it
            // before it is opened: a claim is then made again under another name.
            if (!made) {
                failure = made.error();
                continue;
            }
            Fd dir = std::move(*made);
            if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;  // being returned as abandoned
            struct stat held {}, named {};
            if (::fstat(dir.get(), &held) != 0 || held.st_nlink == 0) continue;
            if (::fstatat(inbox.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
                continue;
            }
            claim = std::move(dir);
            claim_name = name;
            return {};
        }
        if (failure != 0 && failure != EEXIST) {
            return std::unexpected(common::errno_text("cannot claim in the inbox of " + shown_id, failure));
        }
        return std::unexpected("cannot claim in the inbox of " + shown_id + ": no claim directory could be made");
    }

    int dir_of(const std::string& name) const { return claimed.contains(name) ? claim.get() : inbox.get(); }

    void release_all() {
        for (const std::string& name : claimed) {
            (void)::renameat(claim.get(), name.c_str(), inbox.get(), name.c_str());  // best effort: a leftover returns with the claim
        }
        const bool returned = !claimed.empty();
        claimed.clear();
        looked.clear();
        if (claim.valid()) {
            if (returned) (void)::fsync(inbox.get());  // best effort, as above
            if (::unlinkat(inbox.get(), claim_name.c_str(), AT_REMOVEDIR) == 0) claim.reset();
        }
    }
};

InboxClaim::InboxClaim(std::unique_ptr<State> state) : state_(std::move(state)) {}
InboxClaim::InboxClaim(InboxClaim&&) noexcept = default;
InboxClaim& InboxClaim::operator=(InboxClaim&& other) noexcept {
    if (this != &other) {
        if (state_) state_->release_all();
        state_ = std::move(other.state_);
    }
    return *this;
}
InboxClaim::~InboxClaim() {
    if (state_) state_->release_all();
}

std::expected<InboxClaim, std::string> InboxClaim::open(std::string_view id) {
    auto path = common::perch_dir(id);
    if (!path) return std::unexpected(path.error());
    auto state = std::make_unique<State>();
    state->shown_id = common::lossy_utf8(id);
    if (!*path) return std::unexpected(state->no_perch());
    state->perch_path = std::move(**path);
    state->perch = Fd{::open(state->perch_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!state->perch.valid()) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR || error == ELOOP) return std::unexpected(state->no_perch());
        return std::unexpected(common::errno_text("cannot open the perch " + state->shown_id, error));
    }
    auto has_inbox = state->ensure_inbox();
    if (!has_inbox) return std::unexpected(has_inbox.error());
    if (*has_inbox) {
        const int inbox = state->inbox.get();
        auto claims = common::list_names_at(inbox, [](std::string_view name) { return name.starts_with(kClaimPrefix); });
        if (!claims) return std::unexpected(common::errno_text("cannot read the inbox of " + state->shown_id, claims.error()));
        for (const std::string& name : *claims) return_abandoned(inbox, name);
    }
    return InboxClaim(std::move(state));
}

std::expected<std::vector<std::string>, std::string> InboxClaim::waiting() const {
    auto has_inbox = state_->ensure_inbox();
    if (!has_inbox) return std::unexpected(has_inbox.error());
    if (!*has_inbox) return std::vector<std::string>{};
    auto names = list_messages(state_->inbox.get());
    if (!names) return std::unexpected(common::errno_text("cannot read the inbox of " + state_->shown_id, names.error()));
    return std::move(*names);
}

std::expected<std::optional<ClaimedMessage>, std::string> InboxClaim::look(std::string_view name) const {
    auto has_inbox = state_->ensure_inbox();
    if (!has_inbox) return std::unexpected(has_inbox.error());
    if (!*has_inbox) return std::nullopt;
    const std::string entry(name);
    auto file = open_message(state_->inbox.get(), entry);
    if (!file) return std::unexpected(file.error());
    if (!*file) return std::nullopt;
    auto described = describe((*file)->get(), entry);
    if (!described) return std::unexpected(described.error());
    state_->looked.insert_or_assign(entry, std::move(**file));
    return std::optional<ClaimedMessage>(std::move(*described));
}

std::expected<std::optional<ClaimedMessage>, std::string> InboxClaim::take_next() {
    auto names = waiting();
    if (!names) return std::unexpected(names.error());
    std::size_t at = 0;
    return take_first_of(*names, at);
}

std::expected<std::optional<ClaimedMessage>, std::string> InboxClaim::take_first_of(
    const std::vector<std::string>& names, std::size_t& at) {
    State& s = *state_;
    while (at < names.size()) {
        const std::string& name = names[at++];
        if (auto made = s.ensure_claim(); !made) return std::unexpected(made.error());
        if (::renameat(s.inbox.get(), name.c_str(), s.claim.get(), name.c_str()) != 0) {
            if (errno == ENOENT) continue;  // another reader took it
            return std::unexpected(common::errno_text("cannot claim " + common::lossy_utf8(name), errno));
        }
        s.claimed.insert(name);
        ClaimedMessage held;
        held.name = name;
        auto file = open_message(s.claim.get(), name);
        if (!file || !*file) {
            // Swapped for something that is not a message after the listing: it goes back,
            // never read through, and the listing leaves it out from now on.
            (void)release(held);  // best effort: the claim returns it otherwise
            if (!file) return std::unexpected(file.error());
            continue;
        }
        auto described = describe((*file)->get(), name);
        if (!described) {
            (void)release(held);  // best effort, as above
            return std::unexpected(described.error());
        }
        s.looked.insert_or_assign(name, std::move(**file));  // read_text takes it from there
        return std::optional<ClaimedMessage>(std::move(*described));
    }
    return std::nullopt;
}

std::expected<void, std::string> InboxClaim::read_text(const ClaimedMessage& message, std::uint64_t limit,
                                                       const std::function<bool(std::string_view piece)>& piece,
                                                       std::size_t piece_bytes) const {
    State& s = *state_;
    if (!s.inbox.valid()) return std::unexpected("no message " + common::lossy_utf8(message.name) + " to read");
    std::expected<std::optional<Fd>, std::string> file = std::optional<Fd>();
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
    piece_bytes = std::max<std::size_t>(piece_bytes, 4);
    const std::uint64_t total = std::min(message.text_bytes, limit);
    const bool cut = total < message.text_bytes;
    std::string raw;  // the carried tail of the last read, then the new bytes
    std::string buffer(piece_bytes, '\0');
    for (std::uint64_t done = 0; done < total;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, total - done));
        std::size_t got = 0;
        if (!read_fully_at((*file)->get(), buffer.data(), want, message.text_offset + done, got)) {
            return std::unexpected(common::errno_text("cannot read " + common::lossy_utf8(message.name), errno));
        }
        if (got == 0) break;  // shorter than when it was claimed: hand on what there was
        done += got;
        raw.append(buffer.data(), got);
        const bool last = done >= total;
        std::size_t keep = incomplete_tail(raw);
        if (last && !cut) keep = 0;  // the text's end: an unfinished sequence is ill-formed
        const std::string shown = common::lossy_utf8(std::string_view(raw).substr(0, raw.size() - keep));
        raw.erase(0, raw.size() - keep);
        if (!hand_on(shown, piece_bytes, piece)) return {};
        if (last) break;
    }
    return {};
}

std::expected<Batch, std::string> InboxClaim::take_batch(std::size_t budget, std::size_t per_message_overhead) {
    Batch batch;
    std::size_t used = 0;
    // One listing for the whole batch: what arrives meanwhile waits for the next one.
    auto names = waiting();
    if (!names) return std::unexpected(names.error());
    std::size_t at = 0;
    const auto fail = [&](std::string error) -> std::expected<Batch, std::string> {
        for (const BatchMessage& taken : batch.messages) (void)release(taken.claimed);  // best effort: the claim returns them otherwise
        return std::unexpected(std::move(error));
    };
    for (;;) {
        const bool first = batch.messages.empty();
        if (!first && used + per_message_overhead > budget) break;
        auto next = take_first_of(*names, at);
        if (!next) return fail(next.error());
        if (!*next) break;
        BatchMessage message{std::move(**next), "", false};
        const std::size_t room = budget - std::min(budget, used + per_message_overhead);
        bool overflow = message.claimed.text_bytes > room;
        if (!overflow || first) {
            auto read = read_text(message.claimed, room + 1, [&](std::string_view piece) {
                const std::size_t fits = room - message.text.size();
                if (piece.size() <= fits) {
                    message.text.append(piece);
                    return true;
                }
                std::size_t cut = fits;
                while (cut > 0 && (static_cast<std::uint8_t>(piece[cut]) & 0xC0) == 0x80) --cut;
                message.text.append(piece.substr(0, cut));
                overflow = true;
                return false;
            });
            if (!read) {
                (void)release(message.claimed);  // best effort: the claim returns it otherwise
                return fail(read.error());
            }
        }
        if (overflow && !first) {
            if (auto back = release(message.claimed); !back) return fail(back.error());
            break;
        }
        message.cut = overflow;
        used += message.text.size() + per_message_overhead;
        batch.messages.push_back(std::move(message));
        if (overflow) break;
    }
    if (auto left = waiting()) batch.more_waiting = left->size();  // best effort: a count only
    return batch;
}

std::expected<void, std::string> InboxClaim::acknowledge(const ClaimedMessage& message) {
    State& s = *state_;
    if (!s.claimed.contains(message.name)) return std::unexpected(common::lossy_utf8(message.name) + " is not claimed");
    if (::unlinkat(s.claim.get(), message.name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(common::errno_text("cannot remove " + common::lossy_utf8(message.name) + " from the inbox", errno));
    }
    s.claimed.erase(message.name);
    s.looked.erase(message.name);
    return {};
}

std::expected<std::filesystem::path, std::string> InboxClaim::acknowledge_keeping(const ClaimedMessage& message) {
    State& s = *state_;
    if (!s.claimed.contains(message.name)) return std::unexpected(common::lossy_utf8(message.name) + " is not claimed");
    auto read_dir = common::open_private_directory(s.perch.get(), "read");
    if (!read_dir) return std::unexpected(read_dir.error());
    // The copy holds the text alone, as its reader was told it would: the sender line is the
    // wire's, not the message's. It is written whole before the claimed file goes, so a crash
    // in between shows the message again rather than losing it.
    auto copy = common::DurableFile::create(read_dir->get(), "." + message.name + ".tmp");
    if (!copy) return std::unexpected(copy.error());
    std::optional<std::string> failed;
    auto read = read_text(message, UINT64_MAX, [&](std::string_view piece) {
        if (auto put = copy->append(piece); !put) failed = put.error();
        return !failed;
    });
    if (!read) return std::unexpected(read.error());
    if (failed) return std::unexpected(*failed);
    if (auto done = copy->commit(message.name); !done) return std::unexpected(done.error());
    if (auto gone = acknowledge(message); !gone) return std::unexpected(gone.error());
    return s.perch_path / "read" / message.name;
}

std::expected<void, std::string> InboxClaim::release(const ClaimedMessage& message) {
    State& s = *state_;
    if (!s.claimed.contains(message.name)) return std::unexpected(common::lossy_utf8(message.name) + " is not claimed");
    if (::renameat(s.claim.get(), message.name.c_str(), s.inbox.get(), message.name.c_str()) != 0) {
        return std::unexpected(common::errno_text("cannot return " + common::lossy_utf8(message.name) + " to the inbox", errno));
    }
    s.claimed.erase(message.name);
    s.looked.erase(message.name);
    return {};
}

const std::filesystem::path& InboxClaim::perch() const { return state_->perch_path; }

namespace {
std::expected<Fd, std::string> open_showing(int perch, const std::string& shown_id) {
    auto file = common::open_private_file(perch, kShowingLock, O_RDWR);
    if (!file) return std::unexpected("cannot lock the inbox of " + shown_id + ": " + file.error());
    return file;
}
}  // namespace

std::expected<void, std::string> InboxClaim::lock_showing() {
    State& s = *state_;
    if (s.showing.valid()) return {};
    auto file = open_showing(s.perch.get(), s.shown_id);
    if (!file) return std::unexpected(file.error());
    while (::flock(file->get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(common::errno_text("cannot lock the inbox of " + s.shown_id, errno));
    }
    s.showing = std::move(*file);
    return {};
}

std::expected<bool, std::string> InboxClaim::try_lock_showing() {
    State& s = *state_;
    if (s.showing.valid()) return true;
    auto file = open_showing(s.perch.get(), s.shown_id);
    if (!file) return std::unexpected(file.error());
    if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        return std::unexpected(common::errno_text("cannot lock the inbox of " + s.shown_id, errno));
    }
    s.showing = std::move(*file);
    return true;
}

std::expected<bool, std::string> InboxClaim::lock_showing_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto locked = try_lock_showing();
        if (!locked || *locked || std::chrono::steady_clock::now() >= deadline) return locked;
        ::usleep(10'000);  // flock has no timed form; a holder shows one batch, briefly
    }
}

void InboxClaim::unlock_showing() { state_->showing.reset(); }

}  // namespace inbox
