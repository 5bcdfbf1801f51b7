#pragma once
// The typed result of every command and its one compact JSON text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

enum class SendStatus { Sent, Queued, NoPerch, EmptyMessage };
// The statuses of a ring (a send that waits for the reply). Sent: delivered, but no answer
// came in time.
enum class RingStatus { SentAndReplied, Queued, NoPerch, EmptyMessage, Sent };
enum class StopMode { Single, All };

// The JSON spelling of a value ("sent", "no_perch", "sent_and_replied", "all"...); empty for a
// value outside the enumeration.
std::string_view to_string(SendStatus status);
std::string_view to_string(RingStatus status);
std::string_view to_string(StopMode mode);

struct SendOutcome {
    std::string target;
    SendStatus status;
    bool queued;
};

// What a ring reports; `reply` is set exactly with SentAndReplied.
struct RingOutcome {
    std::string target;
    RingStatus status;
    std::optional<std::string> reply;
};

struct PerchInfo {
    std::string id;
    std::uint64_t pending;
    std::string state;
    bool online;
    bool is_live;
    // "busy" or "idle" as the client's hooks last marked the turn; none before a first turn.
    std::optional<std::string> turn = std::nullopt;
};

struct ListOutcome {
    std::vector<PerchInfo> online;
    std::vector<PerchInfo> offline;
};

struct StopOutcome {
    std::vector<std::string> stopped;
    StopMode mode;
};

struct DoctorCheck {
    std::string name;
    std::string status;  // "pass", "warn" or "fail"
    std::string detail;
};

struct DoctorOutcome {
    std::vector<DoctorCheck> checks;
    std::uint32_t pass_count;
    std::uint32_t warn_count;
    std::uint32_t fail_count;
};

// What forget did with a perch: Forgotten (removed), NoPerch, Online (a running agent's, or
// one a wrapper holds), HoldsMessages (`inbox` and `spool` say how many).
enum class ForgetStatus { Forgotten, NoPerch, Online, HoldsMessages };
std::string_view to_string(ForgetStatus status);

struct ForgetOutcome {
    std::string id;
    ForgetStatus status;
    std::uint64_t inbox;  // messages in the inbox, claimed ones included
    std::uint64_t spool;  // messages pending in the spool
};

// What whoami (the calling agent's own id) reports.
struct WhoamiOutcome {
    std::string mirl_id;
    bool is_live;
};

// Compact JSON: members in declaration order, no whitespace, absent optionals as null.
// Fails (never throws) when a string is not valid UTF-8.
std::expected<std::string, std::string> to_json(const SendOutcome& outcome);
std::expected<std::string, std::string> to_json(const RingOutcome& outcome);
std::expected<std::string, std::string> to_json(const ListOutcome& outcome);
std::expected<std::string, std::string> to_json(const StopOutcome& outcome);
std::expected<std::string, std::string> to_json(const DoctorOutcome& outcome);
std::expected<std::string, std::string> to_json(const WhoamiOutcome& outcome);
std::expected<std::string, std::string> to_json(const ForgetOutcome& outcome);

}  // namespace common
