#include "common/outcomes.hpp"

// Each record becomes an ordered_json object so members keep their declaration order, and
// dump() with its defaults gives exactly the compact form callers depend on: no whitespace,
// control characters as \u00xx in lower case, '/', 0x7F and non-ASCII text copied as UTF-8,
// save the C1 and bidirectional controls, escaped as every JSON we print escapes them.
// dump() is also where ill-formed UTF-8 surfaces, as an exception, which is turned into an
// error value here so nothing escapes to the caller.

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace common {
namespace {

using Json = nlohmann::ordered_json;

// A value cast from outside the enumeration has no name; writing some other name in its place
// would misreport what happened, so it is an error like any other the writer reports.
template <typename Enum>
std::expected<Json, std::string> enum_value(Enum value, const char* type_name) {
    const std::string_view name = to_string(value);
    if (name.empty()) {
        return std::unexpected(std::string("cannot write JSON: unknown ") + type_name +
                               " value " + std::to_string(static_cast<long long>(value)));
    }
    return Json(std::string(name));
}

std::expected<std::string, std::string> dump(const Json& json) {
    try {
        return json_escape_controls(json.dump());
    } catch (const Json::exception& e) {
        return std::unexpected(std::string("cannot write JSON: ") + e.what());
    }
}

Json perch_json(const PerchInfo& perch) {
    Json json = Json::object();
    json["id"] = perch.id;
    json["pending"] = perch.pending;
    json["state"] = perch.state;
    json["online"] = perch.online;
    json["is_live"] = perch.is_live;
    if (perch.turn) json["turn"] = *perch.turn;
    return json;
}

Json perch_list_json(const std::vector<PerchInfo>& perches) {
    Json list = Json::array();
    for (const PerchInfo& perch : perches) list.push_back(perch_json(perch));
    return list;
}

Json check_json(const DoctorCheck& check) {
    Json json = Json::object();
    json["name"] = check.name;
    json["status"] = check.status;
    json["detail"] = check.detail;
    return json;
}

}  // namespace

std::string_view to_string(SendStatus status) {
    switch (status) {
        case SendStatus::Sent:
            return "sent";
        case SendStatus::Queued:
            return "queued";
        case SendStatus::NoPerch:
            return "no_perch";
        case SendStatus::EmptyMessage:
            return "empty_message";
    }
    return {};
}

std::string_view to_string(RingStatus status) {
    switch (status) {
        case RingStatus::SentAndReplied:
            return "sent_and_replied";
        case RingStatus::Queued:
            return "queued";
        case RingStatus::NoPerch:
            return "no_perch";
        case RingStatus::EmptyMessage:
            return "empty_message";
        case RingStatus::Sent:
            return "sent";
    }
    return {};
}

std::string_view to_string(StopMode mode) {
    switch (mode) {
        case StopMode::Single:
            return "single";
        case StopMode::All:
            return "all";
    }
    return {};
}

std::string_view to_string(ForgetStatus status) {
    switch (status) {
        case ForgetStatus::Forgotten:
            return "forgotten";
        case ForgetStatus::NoPerch:
            return "no_perch";
        case ForgetStatus::Online:
            return "online";
        case ForgetStatus::HoldsMessages:
            return "holds_messages";
    }
    return {};
}

std::expected<std::string, std::string> to_json(const SendOutcome& outcome) {
    auto status = enum_value(outcome.status, "SendStatus");
    if (!status) return std::unexpected(status.error());
    Json json = Json::object();
    json["target"] = outcome.target;
    json["status"] = *std::move(status);
    json["queued"] = outcome.queued;
    return dump(json);
}

std::expected<std::string, std::string> to_json(const RingOutcome& outcome) {
    auto status = enum_value(outcome.status, "RingStatus");
    if (!status) return std::unexpected(status.error());
    Json json = Json::object();
    json["target"] = outcome.target;
    json["status"] = *std::move(status);
    json["reply"] = outcome.reply ? Json(*outcome.reply) : Json(nullptr);
    return dump(json);
}

std::expected<std::string, std::string> to_json(const ListOutcome& outcome) {
    Json json = Json::object();
    json["online"] = perch_list_json(outcome.online);
    json["offline"] = perch_list_json(outcome.offline);
    return dump(json);
}

std::expected<std::string, std::string> to_json(const StopOutcome& outcome) {
    auto mode = enum_value(outcome.mode, "StopMode");
    if (!mode) return std::unexpected(mode.error());
    Json stopped = Json::array();
    for (const std::string& id : outcome.stopped) stopped.push_back(id);
    Json json = Json::object();
    json["stopped"] = std::move(stopped);
    json["mode"] = *std::move(mode);
    return dump(json);
}

std::expected<std::string, std::string> to_json(const DoctorOutcome& outcome) {
    Json checks = Json::array();
    for (const DoctorCheck& check : outcome.checks) checks.push_back(check_json(check));
    Json json = Json::object();
    json["checks"] = std::move(checks);
    json["pass_count"] = outcome.pass_count;
    json["warn_count"] = outcome.warn_count;
    json["fail_count"] = outcome.fail_count;
    return dump(json);
}

std::expected<std::string, std::string> to_json(const WhoamiOutcome& outcome) {
    Json json = Json::object();
    json["mirl_id"] = outcome.mirl_id;
    json["is_live"] = outcome.is_live;
    return dump(json);
}

std::expected<std::string, std::string> to_json(const ForgetOutcome& outcome) {
    auto status = enum_value(outcome.status, "ForgetStatus");
    if (!status) return std::unexpected(status.error());
    Json json = Json::object();
    json["id"] = outcome.id;
    json["status"] = *std::move(status);
    json["inbox"] = outcome.inbox;
    json["spool"] = outcome.spool;
    return dump(json);
}

}  // namespace common
