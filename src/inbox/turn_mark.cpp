/*
 * Stores and reads back whether a turn is running, as one line such as "busy 1700000000000": the
 * word, then the wall-clock time in milliseconds since 1970. Writing finds the perch from the
 * agent id and quietly gives up at the first step that fails. Reading takes the perch's path and
 * gives nullopt when the word or the number cannot be read.
 */
#include "inbox/turn_mark.hpp"

#include <charconv>
#include <string>

#include "common/mirlery.hpp"
#include "platform/files.hpp"
#include "platform/private_files.hpp"
#include "platform/random.hpp"

namespace inbox {

namespace {

constexpr std::string_view kTurnFile = "turn";

}  // namespace

void mark_turn(std::string_view id, bool busy) {
    if (!common::is_agent_id(id)) return;
    auto home = common::find_home();
    if (!home) return;
    const auto perch = common::perch_in(*home / "mirlery", id);
    if (!perch) return;
    auto dir = platform::open_directory(*perch);
    if (!dir) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A random name keeps hooks that run at the same time out of each other's temporary file.
    const auto suffix = platform::random_hex(8);
    if (!suffix) return;
    const std::string temp = ".turn." + *suffix + ".tmp";
    // Best effort: a mark lost in a crash is written again by the next turn.
    (void)platform::write_durably(*dir, temp, kTurnFile,
                                  std::string(busy ? "busy " : "idle ") + std::to_string(ms) + "\n",
                                  platform::Flush::No);
}

std::optional<TurnMark> read_turn_mark(const std::filesystem::path& perch) {
    const auto text = platform::read_regular_file(perch / kTurnFile, false);
    if (!text || text->size() > 64) return std::nullopt;
    TurnMark mark;
    std::string_view rest(*text);
    if (rest.starts_with("busy ")) {
        mark.busy = true;
    } else if (!rest.starts_with("idle ")) {
        return std::nullopt;
    }
    // Both words are four letters and a space, so one cut serves both: "idle 1500\n" leaves
    // "1500\n".
    rest.remove_prefix(5);
    long long ms = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
    if (error != std::errc() || ms < 0) return std::nullopt;
    mark.since = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    return mark;
}

}  // namespace inbox
