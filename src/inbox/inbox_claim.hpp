#pragma once
// Taking messages out of a perch's inbox so that each is shown once, whoever reads.
//
// A reader claims a message by renaming its file out of `inbox/` into a claim directory of its
// own under `inbox/` (a dot name, so no listing takes it for a message). A rename succeeds for
// one reader only, so two readers never both hold a message. The claim directory is locked
// (flock) for the reader's life: a claim directory whose lock can be taken belongs to a reader
// that died, and the next reader to open the inbox returns its messages to the inbox under
// their own names, so a crash never loses a message (it may show it again).
// The claim directory is `inbox/.claim-<pid>-<random>`, made on the first claim and removed
// when the hold ends; the showing lock is the file `<perch>/.inbox-showing.lock`.
//
// Memory stays bounded whatever a message's size: the text is handed out in pieces.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inbox {

// What is known of a claimed message without reading its text.
struct ClaimedMessage {
    std::string name;          // the file's name in the inbox, `<...>.msg`
    std::string from;          // the sender as stored ("" when the record names none), lossy UTF-8
    std::uint64_t text_bytes;  // the text's length in bytes (the record less its sender line and final line feed)
    // When the message entered the inbox (wall clock), as its name or file tells.
    std::chrono::system_clock::time_point arrived;
    std::uint64_t text_offset = 0;  // where the text starts in the file
};

// One message of a batch: its text as shown (valid UTF-8), cut to fit when it alone was too long.
struct BatchMessage {
    ClaimedMessage claimed;
    std::string text;
    bool cut = false;
};
struct Batch {
    std::vector<BatchMessage> messages;  // oldest first; every one claimed
    std::size_t more_waiting = 0;        // messages left in the inbox after the batch was taken
};

// A reader's hold on a perch's inbox. Not copyable; moving keeps the hold.
class InboxClaim {
public:
    // Opens the inbox of the perch `id` of this home for reading, first returning to the inbox
    // every message held by a reader that is gone. Fails on an unknown perch or an inbox that
    // is not a directory; a perch without an inbox holds no messages.
    static std::expected<InboxClaim, std::string> open(std::string_view id);
    // Releases every claimed message that was not acknowledged (back under its own name).
    ~InboxClaim();
    InboxClaim(InboxClaim&&) noexcept;
    InboxClaim& operator=(InboxClaim&&) noexcept;

    // Whether the inbox held neither a message nor another reader's claim when it was opened:
    // a reader with nothing to show can stop there, since a message that comes later is one
    // that arrived after it looked.
    bool held_nothing_at_open() const;

    // The finished messages waiting in the inbox, oldest (first to arrive) first; nothing is
    // claimed. Names only.
    std::expected<std::vector<std::string>, std::string> waiting() const;

    // Claims the oldest waiting message: nullopt when none is left (another reader may have
    // taken the rest).
    std::expected<std::optional<ClaimedMessage>, std::string> take_next();

    // What is known of the waiting message `name` without claiming it: nullopt when it is gone
    // (or not a regular file). read_text reads such a message in the inbox, for a reader that
    // only peeks; it may vanish under it, which ends the reading early.
    std::expected<std::optional<ClaimedMessage>, std::string> look(std::string_view name) const;

    // Claims the oldest messages in order while their texts plus `per_message_overhead` bytes
    // each fit in `budget` bytes: the first is always claimed (its text cut to fit when it
    // alone is too long, `cut` then set), the rest stay in the inbox. The caller shows them,
    // then acknowledges each (a cut one once keep_whole kept it, if it could) or releases it.
    // On failure nothing stays claimed.
    std::expected<Batch, std::string> take_batch(std::size_t budget, std::size_t per_message_overhead);

    // Hands the text of a claimed (or looked-at) message to `piece` in pieces of at most `piece_bytes`
    // (never splitting a UTF-8 sequence; ill-formed bytes become U+FFFD), stopping after
    // `limit` bytes of text (the rest is not read). False from `piece` stops the reading.
    std::expected<void, std::string> read_text(
        const ClaimedMessage& message, std::uint64_t limit,
        const std::function<bool(std::string_view piece)>& piece,
        std::size_t piece_bytes = 64 * 1024) const;

    // The message has been shown: its file leaves for good.
    std::expected<void, std::string> acknowledge(const ClaimedMessage& message);
    // Writes the whole text of a claimed message, to be shown cut, durably to
    // `<perch>/read/<name>` (0700 directory) and returns that path, for the reader to name once
    // it is there. The message stays claimed.
    std::expected<std::filesystem::path, std::string> keep_whole(const ClaimedMessage& message);
    // Not shown after all: back to the inbox under its own name.
    std::expected<void, std::string> release(const ClaimedMessage& message);

    // The path of the perch, and the perch-wide lock that readers showing messages to a model
    // hold while they claim and show (so that concurrent hooks never both take a message and
    // a waiter can tell whether a message is being shown). `try_lock_showing` does not block.
    const std::filesystem::path& perch() const;
    std::expected<void, std::string> lock_showing();
    std::expected<bool, std::string> try_lock_showing();
    // Waits at most `limit` for the lock; false when another holder kept it that long.
    std::expected<bool, std::string> lock_showing_within(std::chrono::milliseconds limit);
    void unlock_showing();

private:
    struct State;
    explicit InboxClaim(std::unique_ptr<State> state);
    // Claims the first of `names[at...]` still waiting, moving `at` past every name it tried.
    std::expected<std::optional<ClaimedMessage>, std::string> take_first_of(const std::vector<std::string>& names,
                                                                            std::size_t& at);
    std::unique_ptr<State> state_;
};

}  // namespace inbox
