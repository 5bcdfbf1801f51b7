#include "common/message_log.hpp"

// Writers append holding a shared lock on logs_latest/.messages.lock: one write to a file open
// for appending never interleaves with another, and the lock is only there so that a writer holding it alone
// knows no append is in progress. A writer that finds the file full rotates it under the lock
// held exclusively and looks again once it holds it, so two writers that both found it full
// rotate it once (the second sees the new, short file) and the old file is never replaced by
// one just begun. A writer that finds the last line without its line feed looks again alone:
// an append crossing a page shows that for an instant, a write cut short (a full disk) for
// good, and only the latter earns a line feed before the new lines. The lock is only tried, a
// few times over a short while: a writer that cannot have it appends all the same.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/clock.hpp"
#include "platform/files.hpp"
#include "platform/handle.hpp"
#include "platform/lock.hpp"
#include "common/json.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "common/text.hpp"

namespace common {
namespace {

constexpr const char* kDirName = "logs_latest";
constexpr const char* kFileName = "messages.jsonl";
constexpr const char* kOldFileName = "messages.1.jsonl";
constexpr const char* kLockName = ".messages.lock";

// Held exclusively only for a rename or a look at the file's end.
constexpr std::chrono::milliseconds kRotationLockWait{500};
constexpr std::chrono::milliseconds kLockRetryGap{1};

std::string utc_millis(std::chrono::system_clock::time_point time) {
    const UtcParts t = utc_parts(time);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond);
    return text;
}

bool try_lock(const platform::Handle& lock, platform::LockKind kind, std::chrono::milliseconds wait) {
    const auto taken = platform::lock_until(lock, kind, std::chrono::steady_clock::now() + wait, kLockRetryGap);
    return taken && *taken;
}

// Logging never fails a message: a file that cannot be opened is simply not written.
platform::Handle open_log_file(const platform::Handle& dir, const char* name, platform::Access access) {
    auto file = platform::open_private_file(dir, name, access);
    return file ? std::move(*file) : platform::Handle{};
}

platform::Handle open_log_dir() {
    const auto home = find_home();
    if (!home) return platform::Handle{};
    // No home, no message stored in it: nothing to log, and nothing to create.
    const auto home_dir = platform::open_directory_through_links(*home);
    if (!home_dir) return platform::Handle{};
    auto dir = platform::open_private_directory(*home_dir, kDirName);
    return dir ? std::move(*dir) : platform::Handle{};
}

std::optional<std::uint64_t> size_of(const platform::Handle& file) {
    const auto info = platform::info_of(file);
    if (!info) return std::nullopt;
    return info->size;
}

// True when the file's last line has no line feed: a write cut short (a full disk) left it.
bool ends_mid_line(const platform::Handle& file) {
    const auto size = size_of(file);
    if (!size || *size == 0) return false;
    const auto last = platform::read_at(file, *size - 1, 1);
    return last && *last != "\n" && !last->empty();
}

// REQUIRES: the exclusive lock, so that no other writer rotates meanwhile.
platform::Handle rotate(const platform::Handle& dir, std::size_t line_size) {
    platform::Handle file = open_log_file(dir, kFileName, platform::Access::ReadAppend);
    if (!file.valid()) return file;
    // Another writer may have rotated between our look and our lock.
    const auto size = size_of(file);
    if (!size || *size == 0 || *size + line_size <= kLogRotateBytes) return file;
    if (!platform::rename_at(dir, kFileName, dir, kOldFileName)) return file;  // keeps growing; tried again next line
    return open_log_file(dir, kFileName, platform::Access::ReadAppend);
}

}  // namespace

std::string_view to_string(LogEvent event) {
    switch (event) {
        case LogEvent::Delivered: return "delivered";
        case LogEvent::Queued: return "queued";
        case LogEvent::Drained: return "drained";
        case LogEvent::Shown: return "shown";
    }
    return {};
}

std::filesystem::path log_file(const std::filesystem::path& home) { return home / kDirName / kFileName; }
std::filesystem::path old_log_file(const std::filesystem::path& home) {
    return home / kDirName / kOldFileName;
}

std::string log_line(std::chrono::system_clock::time_point time, LogEvent event,
                     std::string_view from, std::string_view to, std::string_view text_head,
                     std::uint64_t text_bytes) {
    const std::string_view text = utf8_cut(text_head, kLoggedTextBytes);
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["time"] = utc_millis(time);
    line["from"] = std::string(from);
    line["to"] = std::string(to);
    line["text"] = std::string(text);
    line["event"] = std::string(to_string(event));
    if (text_bytes != text.size()) line["text_bytes"] = text_bytes;
    return compact_json(line);
}

void log_message(LogEvent event, std::string_view from, std::string_view to,
                 std::string_view text_head, std::uint64_t text_bytes) noexcept {
    const LoggedMessage message{event, from, to, text_head, text_bytes};
    log_messages(std::span(&message, 1));
}

void log_messages(std::span<const LoggedMessage> messages) noexcept {
    try {
        if (messages.empty()) return;
        const platform::Handle dir = open_log_dir();
        if (!dir.valid()) return;
        const auto now = wall_now();
        std::string lines;
        for (const LoggedMessage& m : messages) {
            lines += log_line(now, m.event, m.from, m.to, m.text_head, m.text_bytes) + "\n";
        }
        // Read as well, for its last byte.
        platform::Handle file = open_log_file(dir, kFileName, platform::Access::ReadAppend);
        if (!file.valid()) return;
        const platform::Handle lock = open_log_file(dir, kLockName, platform::Access::Read);
        if (lock.valid()) static_cast<void>(try_lock(lock, platform::LockKind::Shared, kRotationLockWait));  // appends regardless
        // Turning a shared flock exclusive drops it first, so two writers doing so at once
        // cannot wait on each other.
        const auto alone = [&] { return lock.valid() && try_lock(lock, platform::LockKind::Exclusive, kRotationLockWait); };
        const auto size = size_of(file);
        if (size && *size > 0 && *size + lines.size() > kLogRotateBytes && alone()) {
            file = rotate(dir, lines.size());
            if (!file.valid()) return;
        }
        // A short write (a full disk) leaves a torn line, which readers skip; these lines
        // start on a line of their own, so that they are not lost with it.
        if (ends_mid_line(file) && alone() && ends_mid_line(file)) lines.insert(0, 1, '\n');
        // One write: appends of one call never interleave with another writer's.
        (void)platform::write_once(file, lines);
    } catch (...) {
        // Best effort by contract: the messages these lines record are stored already.
    }
}

}  // namespace common
