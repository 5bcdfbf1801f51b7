#include "inbox/message_file.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <utility>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"

namespace inbox {
namespace {

// A sender line longer than any id is kept only this far: `send` never writes one.
constexpr std::size_t kLongestFrom = 4096;

}  // namespace

using Fd = platform::Handle;

bool is_regular_at(const Fd& dir, const std::string& name) {
    const auto info = platform::info_at(dir, name);
    return info && info->kind == platform::Kind::Regular;
}

platform::Result<std::vector<std::string>> list_messages(const Fd& dir) {
    auto names = platform::list_names_at(dir, [](std::string_view name) { return name.ends_with(kMessageSuffix); });
    if (!names) return names;
    std::erase_if(*names, [&dir](const std::string& name) { return !is_regular_at(dir, name); });
    return names;
}

std::expected<std::optional<Fd>, std::string> open_message(const Fd& dir, const std::string& name) {
    auto file = platform::open_regular(dir, name);
    if (file) return std::optional<Fd>(std::move(*file));
    switch (file.error().kind) {
        case platform::Fail::NotFound:
        case platform::Fail::IsLink:
        case platform::Fail::NotRegular: return std::nullopt;
        default: return std::unexpected(platform::errno_text("cannot read " + common::lossy_utf8(name), file.error().code));
    }
}

std::expected<ClaimedMessage, std::string> describe(const Fd& file, const std::string& name) {
    const auto failed = [&name](const platform::Error& error) {
        return std::unexpected(platform::errno_text("cannot read " + common::lossy_utf8(name), error.code));
    };
    const auto status = platform::info_of(file);
    if (!status) return failed(status.error());
    const std::uint64_t size = status->size;
    ClaimedMessage message;
    message.name = name;

    // The sender line is judged on its first bytes; a longer one is only read to its end.
    std::array<char, common::reply_to_prefix.size() + kLongestFrom + 1> head;
    std::size_t got = 0;
    // No more than the file holds: a read that finds its end costs a call, and a short file
    // is then whole in `head`, its last byte included.
    const std::size_t head_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), size));
    if (const auto read = platform::read_into(file, 0, std::span(head.data(), head_bytes)); !read) {
        return failed(read.error());
    } else {
        got = *read;
    }
    const bool whole_in_head = got == size;
    std::uint64_t offset = 0;
    if (const auto line = common::reply_to_line(std::string_view(head.data(), got))) {
        message.from = common::lossy_utf8(line->from.substr(0, kLongestFrom));
        offset = line->line_bytes;
        std::array<char, 4096> buffer;
        for (bool more = !line->ended && got == head.size(); more;) {
            const auto read = platform::read_into(file, offset, buffer);
            if (!read) return failed(read.error());
            got = *read;
            const std::size_t end = std::string_view(buffer.data(), got).find('\n');
            offset += end == std::string_view::npos ? got : end + 1;
            // Past the line feed, or the whole file is the sender line.
            more = end == std::string_view::npos && got == buffer.size();
        }
    }
    message.text_offset = std::min(offset, size);
    std::uint64_t text_end = size;
    if (text_end > message.text_offset) {
        char last = 0;
        if (whole_in_head) {
            last = head[size - 1];
        } else if (const auto read = platform::read_into(file, size - 1, std::span(&last, 1)); !read) {
            return failed(read.error());
        } else if (*read != 1) {
            last = 0;
        }
        if (last == '\n') --text_end;
    }
    message.text_bytes = text_end - message.text_offset;

    // Names start with the nanoseconds at which the message entered the inbox; for any
    // other name the file's time is the best guess.
    const std::string_view digits = std::string_view(name).substr(0, 20);
    if (const auto ns = common::parse_decimal(digits, UINT64_MAX); ns && digits.size() == 20) {
        message.arrived = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(*ns)));
    } else {
        message.arrived = status->modified;
    }
    return message;
}

}  // namespace inbox
