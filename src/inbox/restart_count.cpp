/*
 * Keeps one number in a perch as a decimal line: writing goes through a randomly named temporary
 * file, and reading accepts nothing but digits up to the final newline.
 */
#include "inbox/restart_count.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/private_files.hpp"
#include "platform/random.hpp"

namespace inbox {

void write_restart_count(const platform::Handle& perch_dir, std::uint64_t count) {
    const auto suffix = platform::random_hex(8);
    if (!suffix) return;
    const std::string temp = ".restarts." + *suffix + ".tmp";
    // A count lost in a crash goes with the wrapper that kept it: nothing to flush for.
    (void)platform::write_durably(perch_dir, temp, kRestartsFile, std::to_string(count) + "\n", platform::Flush::No);
}

std::optional<std::uint64_t> read_restart_count(const std::filesystem::path& perch) {
    const auto text = platform::read_regular_file(perch / kRestartsFile, false);
    if (!text || text->size() > 32 || !text->ends_with('\n')) return std::nullopt;
    std::uint64_t count = 0;
    const char* end = text->data() + text->size() - 1;
    // The digits must reach the newline exactly: "3\n" gives 3, while "3x\n", "-1\n" and a bare
    // "\n" give nullopt.
    const auto [last, error] = std::from_chars(text->data(), end, count);
    if (error != std::errc() || last != end) return std::nullopt;
    return count;
}

}  // namespace inbox
