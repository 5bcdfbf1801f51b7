#include "agent/inbox_store.hpp"

#include <cstdio>
#include <limits>

#include "agent/private_files.hpp"

namespace agent {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

std::string zero_padded(std::uint64_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llu", digits, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

std::string connection_message_name(std::uint64_t unix_ns, std::uint32_t wrapper_pid,
                                    std::uint64_t sequence) {
    return zero_padded(unix_ns, 20) + "-" + zero_padded(wrapper_pid, 10) + "-" +
           zero_padded(sequence % 10'000'000'000ULL, 10);
}

std::string spool_message_name(std::int64_t created_at, std::int64_t row_id) {
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t nanos = 0;
    if (created_at > 0) {
        const auto seconds = static_cast<std::uint64_t>(created_at);
        nanos = seconds > largest / kNanosPerSecond ? largest : seconds * kNanosPerSecond;
    }
    // Row ids are positive; a negative one, which only a hand-made row could hold, still
    // gets a name of its own.
    return zero_padded(nanos, 20) + "-spool-" + zero_padded(static_cast<std::uint64_t>(row_id), 20);
}

std::expected<void, std::string> store_message(const std::filesystem::path& perch,
                                               std::string_view name, std::string_view framed) {
    auto perch_dir = open_directory(perch);
    if (!perch_dir) return std::unexpected(perch_dir.error());
    auto inbox = open_private_directory(perch_dir->get(), "inbox");
    if (!inbox) return std::unexpected(inbox.error());
    // The temporary name starts with a dot and does not end in ".msg", so no reader takes it
    // for a message.
    std::string temp(".");
    temp.append(name).append(".tmp");
    std::string final_name(name);
    final_name.append(".msg");
    return write_durably(inbox->get(), temp, final_name, framed);
}

}  // namespace agent
