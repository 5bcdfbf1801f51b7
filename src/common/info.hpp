#pragma once
// The agent's info.json record and its tolerant readers: any file that is not exactly a
// valid record reads as nothing, and no reader ever throws.

#include <array>
#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/handle.hpp"

namespace common {

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };
// The states' JSON strings, in the enumeration's order.
inline constexpr std::array<std::string_view, 7> perch_state_words = {
    "listener", "capsule", "live", "psyche", "spine", "touch", "working"};

// The JSON string of a state ("listener", ...).
std::string_view to_string(PerchState state);
// Exactly one of the seven lower-case words, else nullopt.
std::optional<PerchState> parse_perch_state(std::string_view word);

// A pid is a number in 0..4294967295 or any string; only a number names a process.
using PidValue = std::variant<std::uint32_t, std::string>;

struct InfoJson {
    std::string mirl_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;
    PerchState state;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;
    // The client the agent runs (the program `mirl run` started, "codex"), by key only: the
    // positional form holds the ten fields above, and readers that predate it ignore the key.
    std::optional<std::string> client = std::nullopt;
};

// Parses the text of an info.json (object or ten-element array form).
std::optional<InfoJson> parse_info(std::string_view text);
// Reads perch/info.json; nullopt when missing, unreadable or malformed.
std::optional<InfoJson> read_info(const std::filesystem::path& perch);
// A record and when its file was last written, both from one opening of perch/info.json; the
// time is what proves a process to be the one the record names (process.hpp).
struct WrittenInfo {
    InfoJson info;
    std::chrono::system_clock::time_point written;
};
// nullopt when read_info would give nothing.
std::optional<WrittenInfo> read_written_info(const std::filesystem::path& perch);
// The text of `info` as info.json holds it: its fields in the record's order, absent ones
// left out, on one line ending in a newline. Text that is not UTF-8 (a working directory's
// name) is written with U+FFFD; nothing reads it back.
std::string info_json_text(const InfoJson& info);
// Writes `info` as info.json (info_json_text) in the perch held open as `perch_dir`, through a
// temporary, durably and owner-only: the one writer of the record.
std::expected<void, std::string> write_info(const platform::Handle& perch_dir, const InfoJson& info);
// floor: the descriptor form, until the reply perch passes its handle.

// The numeric pid of perch/info.json, read afresh.
std::optional<std::uint32_t> info_pid(const std::filesystem::path& perch);
// The parent_pid of perch/info.json, read afresh.
std::optional<std::uint32_t> info_parent_pid(const std::filesystem::path& perch);

}  // namespace common
