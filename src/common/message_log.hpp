#pragma once
// The conversation log: one compact JSON line for every message stored in an inbox, queued
// in a spool or shown to its reader, appended to <home>/logs_latest/messages.jsonl, so that a
// person can see what agents say to each other although reading a message removes it.
// Writing a line is best effort: the message it records never waits for the log or fails
// because of it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace common {

enum class LogEvent {
    Delivered,  // stored in an inbox from a connection
    Queued,     // put in a spool
    Drained,    // moved from a spool into an inbox
    Shown,      // handed to its reader (a model through a hook or a tool, or `mirl inbox`); "to" is the reader
};

// "delivered", "queued", "drained" or "shown"; empty for a value outside the enumeration.
std::string_view to_string(LogEvent event);

// The most of a message's text one line holds; a longer text is logged cut, with its length.
inline constexpr std::size_t kLoggedTextBytes = 64 * 1024;
// Once a line would take messages.jsonl past this size, the file becomes messages.1.jsonl
// (replacing the one there) and a new one is begun.
inline constexpr std::uint64_t kLogRotateBytes = 16 * 1024 * 1024;

// home/logs_latest/messages.jsonl and the one older file, home/logs_latest/messages.1.jsonl.
std::filesystem::path log_file(const std::filesystem::path& home);
std::filesystem::path old_log_file(const std::filesystem::path& home);

// One line without its line feed: {"time","from","to","text","event"} in that order, the
// time in UTC with milliseconds ("2026-01-02T03:04:05.678Z"). `text_head` is the text's
// beginning and `text_bytes` its full length; when the line holds less than the whole text
// (at most kLoggedTextBytes, never half a UTF-8 sequence), a last member "text_bytes" gives
// the full length. Ill-formed UTF-8 is written as U+FFFD.
std::string log_line(std::chrono::system_clock::time_point time, LogEvent event,
                     std::string_view from, std::string_view to, std::string_view text_head,
                     std::uint64_t text_bytes);

// Appends the line of a message to the log of the home ($VESK_HOME), rotating first when
// due. One appending write, so concurrent writers never interleave, which begins with a
// line feed when the file's last line was cut short (a full disk), so that the line starts a
// line of its own. Rotations under an exclusive lock, so that two never rotate one file twice,
// which would lose the old file. Files are owner-only and never opened through a link. Best
// effort: never throws, waits for the lock only briefly, and drops the line on any failure.
void log_message(LogEvent event, std::string_view from, std::string_view to,
                 std::string_view text_head, std::uint64_t text_bytes) noexcept;

// One message of log_messages; the members as for log_message.
struct LoggedMessage {
    LogEvent event;
    std::string_view from;
    std::string_view to;
    std::string_view text_head;
    std::uint64_t text_bytes;
};
// log_message for several messages at once: their lines in order, in one write.
void log_messages(std::span<const LoggedMessage> messages) noexcept;

}  // namespace common
