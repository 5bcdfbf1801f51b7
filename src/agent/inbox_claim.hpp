#pragma once
// Taking messages out of a perch's inbox so that each is shown once, whoever reads.
//
// A reader claims a message by renaming its file out of `inbox/` into a claim directory of its
// own under `inbox/` (a dot name, so no listing takes it for a message). A rename succeeds for
// one reader only, so two readers never both hold a message. The claim directory is locked
// (flock) for the reader's life: a claim directory whose lock can be taken belongs to a reader
// that died, and the next reader to open the inbox returns its messages to the inbox under
// their own names, so a crash never loses a message (it may show it again).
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

namespace agent {

// What is known of a claimed message without reading its text.
struct ClaimedMessage {
    std::string name;          // the file's name in the inbox, `<...>.msg`
    std::string from;          // the sender as stored ("" when the record names none), lossy UTF-8
    std::uint64_t text_bytes;  // the text's length in bytes (the record less its sender line and final line feed)
    // When the message entered the inbox (wall clock), as its name or file tells.
    std::chrono::system_clock::time_point arrived;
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

    // The finished messages waiting in the inbox, oldest (first to arrive) first; nothing is
    // claimed. Names only.
    std::expected<std::vector<std::string>, std::string> waiting() const;

    // Claims the oldest waiting message: nullopt when none is left (another reader may have
    // taken the rest).
    std::expected<std::optional<ClaimedMessage>, std::string> take_next();

    // Hands the text of a claimed message to `piece` in pieces of at most `piece_bytes`
    // (never splitting a UTF-8 sequence; ill-formed bytes become U+FFFD), stopping after
    // `limit` bytes of text (the rest is not read). False from `piece` stops the reading.
    std::expected<void, std::string> read_text(
        const ClaimedMessage& message, std::uint64_t limit,
        const std::function<bool(std::string_view piece)>& piece,
        std::size_t piece_bytes = 64 * 1024) const;

    // The message has been shown: its file leaves for good.
    std::expected<void, std::string> acknowledge(const ClaimedMessage& message);
    // The message has been shown cut: its file moves whole to `<perch>/read/<name>` (0700
    // directory), whose path is returned for the reader to name.
    std::expected<std::filesystem::path, std::string> acknowledge_keeping(const ClaimedMessage& message);
    // Not shown after all: back to the inbox under its own name.
    std::expected<void, std::string> release(const ClaimedMessage& message);

    // The path of the perch, and the perch-wide lock that readers showing messages to a model
    // hold while they claim and show (so that concurrent hooks never both take a message and
    // a waiter can tell whether a message is being shown). `try_lock_showing` does not block.
    const std::filesystem::path& perch() const;
    std::expected<void, std::string> lock_showing();
    std::expected<bool, std::string> try_lock_showing();
    void unlock_showing();

private:
    struct State;
    explicit InboxClaim(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace agent
