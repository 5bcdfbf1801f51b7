#include "mirl/log.hpp"

// Reading goes through descriptors opened without following a link, in chunks, keeping only
// the line being assembled. Following watches the log's directory with inotify: an append
// shows as a modification of the file, and a rotation as a rename and a create. The file
// being read is kept open across a rotation: once the name leads to a new file, what is left
// of the old one is read to its end (no writer adds to a file after it was rotated) and the
// new one is read from its start.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "platform/files.hpp"
#include "platform/watch.hpp"
#include "common/message_log.hpp"
#include "common/mirlery.hpp"
#include "platform/private_files.hpp"
#include "platform/streams.hpp"
#include "platform/wait.hpp"
#include "common/text.hpp"

namespace fs = std::filesystem;

namespace mirl {
namespace {

using Fd = platform::Handle;

// How often a follow looks at the file even without an event: inotify may drop events when
// its queue overflows.
constexpr int kFollowTick = 1000;  // milliseconds

// "2026-01-02T03:04:05.678Z" exactly.
std::optional<std::chrono::system_clock::time_point> parse_time(std::string_view text) {
    if (text.size() != 24) return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    char tail = 0;
    const std::string copy(text);
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &year, &month, &day, &hour, &minute,
                    &second, &millis, &tail) != 8 ||
        tail != 'Z') {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    const std::time_t seconds = platform::time_of_utc(parts);
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

// One line of a file: its text, or nullopt for a line too long to keep.
using Line = std::function<bool(std::optional<std::string_view> text, std::uint64_t number)>;

// Lines of one file, read as they come; a partial last line waits for the rest.
class LineReader {
public:
    LineReader(Fd file, std::string name) : file_(std::move(file)), name_(std::move(name)) {}

    const Fd& file() const { return file_; }
    const std::string& name() const { return name_; }
    // A last line without its line feed is held, waiting for the rest.
    bool holds_part_of_a_line() const { return skipping_ || !partial_.empty(); }
    // The number of the line being read, from 1.
    std::uint64_t line_number() const { return lines_ + 1; }

    // Hands each complete line read now to `line`; false once `line` said stop.
    std::expected<bool, std::string> read_available(const Line& line) {
        std::array<char, 64 * 1024> chunk;
        for (;;) {
            const auto read = platform::read_into(file_, offset_, chunk);
            if (!read) return std::unexpected(platform::errno_text("cannot read the log", read.error().code));
            if (*read == 0) return true;
            offset_ += *read;
            std::string_view rest(chunk.data(), *read);
            for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
                const bool whole = !skipping_ && partial_.size() + end <= kLongestLogLine;
                if (whole) partial_.append(rest.substr(0, end));
                const bool go_on = whole ? line(partial_, ++lines_) : line(std::nullopt, ++lines_);
                partial_.clear();
                skipping_ = false;
                rest.remove_prefix(end + 1);
                if (!go_on) return false;
            }
            if (skipping_) continue;
            if (partial_.size() + rest.size() > kLongestLogLine) {
                partial_.clear();
                skipping_ = true;
            } else {
                partial_.append(rest);
            }
        }
    }

private:
    Fd file_;
    std::uint64_t offset_ = 0;  // where the next read starts
    std::string name_;  // the file's name in the log's directory, for notices
    std::string partial_;
    bool skipping_ = false;  // in a line too long to keep
    std::uint64_t lines_ = 0;  // complete lines read
};

// What the person is told of a line that is not a log line. A writer starts each line after
// one cut short, so only the broken line itself is lost.
std::string broken_line(const LineReader& reader, std::uint64_t number, bool too_long) {
    const char* what = too_long ? " is longer than any log line"
                                : " is not a whole log line (cut short by a full disk, or written by another program)";
    return "the log " + reader.name() + ": line " + std::to_string(number) + what + ": skipped";
}

// The log file `name` in `dir`; an invalid Fd when there is none.
std::expected<Fd, std::string> open_log(const Fd& dir, const std::string& name) {
    auto file = platform::open_regular(dir, name);
    if (file) return std::move(*file);
    switch (file.error().kind) {
        case platform::Fail::NotFound: return Fd{};
        case platform::Fail::NotRegular: return std::unexpected("the log " + name + " is not a regular file");
        default: return std::unexpected(platform::errno_text("cannot open the log " + name, file.error().code));
    }
}

// The log's directory; an invalid Fd when there is none.
std::expected<Fd, std::string> open_log_dir(const fs::path& dir) {
    auto opened = platform::open_directory_in(dir);
    if (!opened) {
        if (opened.error().kind == platform::Fail::NotFound) return Fd{};
        return std::unexpected(platform::errno_text("cannot open " + common::lossy_utf8(dir.string()), opened.error().code));
    }
    return std::move(*opened);
}

// Shows the matching lines of `reader` read now, telling `notice` of each line that is not a
// log line (an empty line, which a writer may leave, is passed over); false once `show` said
// stop.
std::expected<bool, std::string> show_available(LineReader& reader, const LogQuery& query,
                                                const ShowEntry& show, const Notice& notice) {
    return reader.read_available([&](std::optional<std::string_view> line, std::uint64_t number) {
        if (line && line->empty()) return true;
        const auto entry = line ? parse_log_line(*line) : std::nullopt;
        if (!entry) {
            if (notice) notice(broken_line(reader, number, !line));
            return true;
        }
        return !matches(query, *entry) || show(*entry);
    });
}

struct LogFiles {
    fs::path dir;
    std::string current;  // file names inside dir
    std::string old;
};

std::expected<LogFiles, std::string> log_files() {
    const auto home = common::find_home();
    if (!home) return std::unexpected(home.error());
    const fs::path current = common::log_file(*home);
    return LogFiles{current.parent_path(), current.filename().string(),
                    common::old_log_file(*home).filename().string()};
}

// True when `name` in `dir` is the file `file` holds, or, for an invalid `file`, names nothing.
bool still_names(const Fd& file, const Fd& dir, const std::string& name) {
    if (file.valid()) return platform::still_at(file, dir, name);
    const auto now = platform::info_at(dir, name);
    return !now && now.error().kind == platform::Fail::NotFound;
}

// A rotation renames the current file over the old one and a new current file is begun, so
// two files opened one after the other may be two rotations apart. Opening the current file
// first and finding the name still leading to it once the old one is open proves that no
// rotation came between: the old file is the one rotated just before it.
constexpr int kPairAttempts = 100;

struct LogPair {
    Fd old;      // invalid when there is none (or it is a link, skipped)
    Fd current;  // invalid when there is none
};

std::expected<LogPair, std::string> open_pair(const Fd& dir, const LogFiles& files, const Notice& notice) {
    for (int attempt = 0; attempt < kPairAttempts; ++attempt) {
        auto current = open_log(dir, files.current);
        if (!current) return std::unexpected(current.error());
        auto opened = platform::open_regular(dir, files.old);
        const bool old_is_link = !opened && opened.error().kind == platform::Fail::IsLink;
        Fd old;
        if (opened) {
            old = std::move(*opened);
        } else if (opened.error().kind == platform::Fail::NotRegular) {
            return std::unexpected("the log " + files.old + " is not a regular file");
        } else if (!old_is_link && opened.error().kind != platform::Fail::NotFound) {
            return std::unexpected(platform::errno_text("cannot open the log " + files.old, opened.error().code));
        }
        if (!still_names(*current, dir, files.current)) continue;
        // Never read through, and not ours to remove: the current file is still worth reading.
        if (old_is_link && notice) notice("the log " + files.old + " is a link: skipped");
        return LogPair{std::move(old), std::move(*current)};
    }
    return std::unexpected("the log rotated too often to be read");
}

// Reads the old file, then the current one, keeping the current one open for following.
// nullopt reader when there is no current file.
std::expected<std::optional<LineReader>, std::string> read_both(const Fd& dir, const LogFiles& files,
                                                                const LogQuery& query, const ShowEntry& show,
                                                                const Notice& notice, bool& stopped) {
    stopped = false;
    auto pair = open_pair(dir, files, notice);
    if (!pair) return std::unexpected(pair.error());
    for (Fd* file : {&pair->old, &pair->current}) {
        if (!file->valid()) continue;
        const bool current = file == &pair->current;
        LineReader reader(std::move(*file), current ? files.current : files.old);
        auto going = show_available(reader, query, show, notice);
        if (!going) return std::unexpected(going.error());
        if (!*going) {
            stopped = true;
            return std::nullopt;
        }
        if (current) return std::optional<LineReader>(std::move(reader));
        // Nothing is added to a rotated file once it is read, so the rest of a line never comes.
        if (reader.holds_part_of_a_line() && notice) notice(broken_line(reader, reader.line_number(), false));
    }
    return std::nullopt;
}

}  // namespace

std::optional<LogEntry> parse_log_line(std::string_view line) {
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    LogEntry entry;
    entry.line = std::string(line);
    for (auto [key, into] : {std::pair{"from", &entry.from}, std::pair{"to", &entry.to},
                             std::pair{"text", &entry.text}, std::pair{"event", &entry.event}}) {
        const auto found = json.find(key);
        if (found == json.end() || !found->is_string()) return std::nullopt;
        *into = found->get<std::string>();
    }
    const auto time = json.find("time");
    if (time == json.end() || !time->is_string()) return std::nullopt;
    const auto parsed = parse_time(time->get<std::string>());
    if (!parsed) return std::nullopt;
    entry.time = *parsed;
    if (const auto bytes = json.find("text_bytes"); bytes != json.end() && bytes->is_number_unsigned()) {
        entry.text_bytes = bytes->get<std::uint64_t>();
    }
    return entry;
}

bool matches(const LogQuery& query, const LogEntry& entry) {
    if (query.since && entry.time < *query.since) return false;
    if (query.ids.empty()) return true;
    return std::ranges::any_of(query.ids, [&](const std::string& id) { return id == entry.from || id == entry.to; });
}

std::optional<std::chrono::seconds> parse_duration(std::string_view text) {
    if (text.size() < 2) return std::nullopt;
    std::int64_t unit = 0;
    switch (text.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: return std::nullopt;
    }
    // Up to a billion days: far beyond any log, and the product still fits.
    const auto count = common::parse_decimal(text.substr(0, text.size() - 1), 1'000'000'000);
    if (!count) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(*count) * unit);
}

std::expected<void, std::string> read_log(const LogQuery& query, const ShowEntry& show, const Notice& notice) {
    const auto files = log_files();
    if (!files) return std::unexpected(files.error());
    auto dir = open_log_dir(files->dir);
    if (!dir) return std::unexpected(dir.error());
    if (!dir->valid()) return {};
    bool stopped = false;
    auto reader = read_both(*dir, *files, query, show, notice, stopped);
    if (!reader) return std::unexpected(reader.error());
    return {};
}

std::expected<void, std::string> follow_log(const LogQuery& query, const ShowEntry& show,
                                            std::optional<platform::Stream> hang_up, const Notice& notice) {
    const auto files = log_files();
    if (!files) return std::unexpected(files.error());
    if (auto made = platform::create_private_dirs(files->dir); !made) return std::unexpected(made.error().message());
    auto dir = open_log_dir(files->dir);
    if (!dir) return std::unexpected(dir.error());
    if (!dir->valid()) return std::unexpected("cannot open " + common::lossy_utf8(files->dir.string()));

    // Watched before the first reading, so that a line appended in between still wakes us.
    const auto events = platform::DirWatch::create();
    if (!events) return std::unexpected(platform::errno_text("cannot watch the log", events.error().code));
    using platform::Change;
    const platform::Changes changes = Change::Appended | Change::Written | Change::Created | Change::MovedIn |
                                      Change::MovedOut | Change::Gone;
    if (const auto watched = events->watch(*dir, changes); !watched) {
        return std::unexpected(platform::errno_text("cannot watch the log", watched.error().code));
    }

    bool stopped = false;
    auto reader = read_both(*dir, *files, query, show, notice, stopped);
    if (!reader) return std::unexpected(reader.error());
    if (stopped) return {};
    const std::string& current = files->current;
    for (;;) {
        const auto tick = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFollowTick);
        if (hang_up) {
            const auto waited = platform::wait_readable_or_hang_up(events->readable(), *hang_up, tick);
            if (!waited) return std::unexpected(platform::errno_text("cannot wait for the log", waited.error().code));
            if (waited->hung_up) return {};
        } else {
            const auto waited = platform::wait_ready({&events->readable()}, tick);
            if (!waited) return std::unexpected(platform::errno_text("cannot wait for the log", waited.error().code));
        }
        // Only that something happened matters: the files themselves are looked at below.
        events->drain();
        if (*reader) {
            auto going = show_available(**reader, query, show, notice);
            if (!going) return std::unexpected(going.error());
            if (!*going) return {};
            if (platform::still_at((*reader)->file(), *dir, current)) continue;
            // Rotated: what was appended before the rename is read now, and nothing comes after.
            going = show_available(**reader, query, show, notice);
            if (!going) return std::unexpected(going.error());
            if (!*going) return {};
            if ((*reader)->holds_part_of_a_line() && notice) {
                notice(broken_line(**reader, (*reader)->line_number(), false));
            }
        }
        auto file = open_log(*dir, current);
        if (!file) return std::unexpected(file.error());
        if (!file->valid()) continue;  // between the rename and the create
        reader->emplace(std::move(*file), files->current);
        auto going = show_available(**reader, query, show, notice);
        if (!going) return std::unexpected(going.error());
        if (!*going) return {};
    }
}

}  // namespace mirl
