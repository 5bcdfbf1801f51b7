#pragma once
// The log command: the lines of the conversation log, oldest first, optionally only those of
// some agents or of a recent while, and followed as they are appended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/streams.hpp"

namespace mirl {

// One line of the log as stored, and what it says.
struct LogEntry {
    std::string line;  // the stored line, without its line feed
    std::chrono::system_clock::time_point time;
    std::string from;
    std::string to;
    std::string text;
    std::string event;  // "delivered", "queued" or "drained"
    std::optional<std::uint64_t> text_bytes;  // the full length of a text logged cut
};

struct LogQuery {
    std::vector<std::string> ids;  // lines from or to one of these ids; every line when empty
    std::optional<std::chrono::system_clock::time_point> since;  // lines logged at or after
};

// Reading holds at most one line in memory; a line longer than this (no writer makes one) is
// skipped unread.
inline constexpr std::size_t kLongestLogLine = 1024 * 1024;

// What a stored line says; nullopt for a line that is not a log line (torn by a full disk,
// written by hand).
std::optional<LogEntry> parse_log_line(std::string_view line);
bool matches(const LogQuery& query, const LogEntry& entry);
// A whole number followed by one unit, s, m, h or d ("30s", "10m", "2h", "1d").
std::optional<std::chrono::seconds> parse_duration(std::string_view text);

// Shows one entry; false stops the reading.
using ShowEntry = std::function<bool(const LogEntry&)>;

// Told of something worth a line to the person reading, which the reading goes on after.
using Notice = std::function<void(std::string_view)>;

// Hands every matching line to `show`, oldest first: the older file, then the current one,
// the two read as one consistent pair (never two rotations apart, so no rotated file is
// missed). A home without a log has no lines. A line that is not a log line (cut short by a
// full disk, too long, written by hand) is skipped and told to `notice` with its file and
// number; an empty line is passed over. Fails when the home cannot be resolved or a log
// file cannot be read; a link at the current file's name is not read and fails, a link at
// the older file's name is skipped and told to `notice`.
std::expected<void, std::string> read_log(const LogQuery& query, const ShowEntry& show,
                                          const Notice& notice = {});

// read_log, then each matching line as it is appended, across rotations of the file, until
// `show` returns false or the `hang_up` stream (none to watch none: the reader of our output)
// reports an error or a hang-up. Creates the log's directory when missing, to watch it.
std::expected<void, std::string> follow_log(const LogQuery& query, const ShowEntry& show,
                                            std::optional<platform::Stream> hang_up, const Notice& notice = {});

}  // namespace mirl
