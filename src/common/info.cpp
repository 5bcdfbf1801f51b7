#include "common/info.hpp"

// info.json is written by the agent's side and may be anything: half written, hostile,
// gigabytes long or nested a million levels deep. It is therefore read through a SAX
// handler rather than into a DOM: nlohmann's parser keeps its nesting on the heap (one bit
// per level), the handler keeps only a depth counter for values it ignores, and a top-level
// key seen twice is caught here, where a DOM would silently keep the last one.

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <limits>
#include <unordered_set>

#include "common/clock.hpp"
#include "platform/handle.hpp"
#include "platform/files.hpp"
#include "platform/private_files.hpp"

namespace common {
namespace {

using json = nlohmann::json;

// Fields in declaration order; the positional form uses the same order for its ten, and the
// fields after them are given by key only.
enum class Field : std::size_t {
    MirlId, Started, Mode, Pid, SessionId, State, ParentPid, ParentId, AgentId, Cwd, Client, Unknown
};
constexpr std::size_t kFieldCount = 11;
constexpr std::size_t kPositionalCount = 10;
constexpr std::size_t kRequiredCount = 6;

constexpr std::array<std::string_view, kFieldCount> kFieldKeys = {
    "mirl_id", "started", "mode", "pid", "session_id",
    "state", "parent_pid", "parent_id", "agent_id", "cwd", "client"};

Field field_of_key(std::string_view key) {
    for (std::size_t i = 0; i < kFieldCount; ++i)
        if (kFieldKeys[i] == key) return static_cast<Field>(i);
    return Field::Unknown;
}

bool is_optional(Field field) { return static_cast<std::size_t>(field) >= kRequiredCount; }

// Collects one InfoJson from the parser's events; any event that cannot belong to a valid
// record returns false, which stops the parse at once.
class InfoHandler {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() { return scalar([&](Field f) { return is_optional(f); }); }
    bool boolean(bool) { return scalar([](Field) { return false; }); }
    // nlohmann reports every integer written with a minus sign here, "-0" included.
    bool number_integer(number_integer_t) { return scalar([](Field) { return false; }); }
    bool number_float(number_float_t, const string_t&) {
        return scalar([](Field) { return false; });
    }
    bool number_unsigned(number_unsigned_t value) {
        return scalar([&](Field f) {
            if (f != Field::Pid && f != Field::ParentPid) return false;
            if (value > std::numeric_limits<std::uint32_t>::max()) return false;
            auto pid = static_cast<std::uint32_t>(value);
            if (f == Field::Pid) info_.pid = pid;
            else info_.parent_pid = pid;
            return true;
        });
    }
    bool string(string_t& value) {
        return scalar([&](Field f) { return take_string(f, value); });
    }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) { return open(Form::Object); }
    bool start_array(std::size_t) { return open(Form::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        if (depth_ != 1) return true;
        if (!seen_keys_.insert(name).second) return false;
        current_ = field_of_key(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    // The record, once the parse has succeeded and every required field was given.
    std::optional<InfoJson> finish() {
        if (form_ == Form::Array && position_ != kPositionalCount) return std::nullopt;
        for (std::size_t i = 0; i < kRequiredCount; ++i)
            if (!given_[i]) return std::nullopt;
        return std::move(info_);
    }

private:
    enum class Form { None, Object, Array };

    // A scalar at depth 1 fills a field (or is ignored under an unknown key); anywhere
    // deeper it lies inside an ignored value; at depth 0 it is a document that is no record.
    template <typename Accept>
    bool scalar(Accept accept) {
        if (depth_ == 0) return false;
        if (depth_ > 1) return true;
        Field field = next_field();
        if (field == Field::Unknown) return form_ == Form::Object;
        // Only ever text as we write it; anything else under the key is ignored, as under a
        // key we do not know, so that no other writer's file becomes unreadable by it.
        if (field == Field::Client) {
            (void)accept(field);
            return true;
        }
        if (!accept(field)) return false;
        given_[static_cast<std::size_t>(field)] = true;
        return true;
    }

    bool open(Form form) {
        if (depth_ == 0) {
            form_ = form;
            depth_ = 1;
            return true;
        }
        // A container at depth 1 suits no field, so it can only be an ignored value.
        if (depth_ == 1 && (form_ == Form::Array || (current_ != Field::Unknown && current_ != Field::Client))) {
            return false;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    // The field the next value at depth 1 belongs to.
    Field next_field() {
        if (form_ == Form::Object) return current_;
        if (position_ >= kPositionalCount) return Field::Unknown;
        return static_cast<Field>(position_++);
    }

    bool take_string(Field field, string_t& value) {
        switch (field) {
            case Field::MirlId: info_.mirl_id = std::move(value); return true;
            case Field::Started: info_.started = std::move(value); return true;
            case Field::Mode: info_.mode = std::move(value); return true;
            case Field::Pid: info_.pid = std::move(value); return true;
            case Field::SessionId: info_.session_id = std::move(value); return true;
            case Field::State: {
                auto state = parse_perch_state(value);
                if (!state) return false;
                info_.state = *state;
                return true;
            }
            case Field::ParentPid: return false;
            case Field::ParentId: info_.parent_id = std::move(value); return true;
            case Field::AgentId: info_.agent_id = std::move(value); return true;
            case Field::Cwd: info_.cwd = std::move(value); return true;
            case Field::Client: info_.client = std::move(value); return true;
            case Field::Unknown: return true;
        }
        return false;
    }

    InfoJson info_{};
    Form form_ = Form::None;
    std::size_t depth_ = 0;
    std::size_t position_ = 0;
    Field current_ = Field::Unknown;
    std::array<bool, kFieldCount> given_{};
    std::unordered_set<std::string> seen_keys_;
};

}  // namespace

std::string_view to_string(PerchState state) {
    return perch_state_words[static_cast<std::size_t>(state)];
}

std::optional<PerchState> parse_perch_state(std::string_view word) {
    for (std::size_t i = 0; i < perch_state_words.size(); ++i)
        if (perch_state_words[i] == word) return static_cast<PerchState>(i);
    return std::nullopt;
}

std::optional<InfoJson> parse_info(std::string_view text) {
    // nlohmann skips a byte-order mark on its own and takes a NUL byte for the end of the
    // input, so "{...}\0junk" would pass; neither belongs in JSON text, so both are refused here.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    try {
        InfoHandler handler;
        // Strict mode demands that only white space follows the value. The lexer refuses
        // ill-formed UTF-8 in strings, and outside strings any non-ASCII byte is an error,
        // so a successful parse has also proved the text valid UTF-8.
        if (!json::sax_parse(text.begin(), text.end(), &handler, json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false))
            return std::nullopt;
        return handler.finish();
    } catch (...) {
        // Whatever went wrong (memory, a library fault), the file simply reads as nothing.
        return std::nullopt;
    }
}

std::optional<InfoJson> read_info(const std::filesystem::path& perch) {
    try {
        auto text = platform::read_regular_file(perch / "info.json");
        if (!text) return std::nullopt;
        return parse_info(*text);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<WrittenInfo> read_written_info(const std::filesystem::path& perch) {
    try {
        const auto file =
            platform::open_regular(perch / "info.json", platform::Access::Read, platform::Links::Followed);
        if (!file) return std::nullopt;
        const auto status = platform::info_of(*file);
        if (!status) return std::nullopt;
        auto text = platform::read_to_end(*file);
        if (!text) return std::nullopt;
        auto info = parse_info(*text);
        if (!info) return std::nullopt;
        return WrittenInfo{std::move(*info), status->modified};
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::uint32_t> info_pid(const std::filesystem::path& perch) {
    auto info = read_info(perch);
    if (!info) return std::nullopt;
    if (const auto* pid = std::get_if<std::uint32_t>(&info->pid)) return *pid;
    return std::nullopt;
}

std::optional<std::uint32_t> info_parent_pid(const std::filesystem::path& perch) {
    auto info = read_info(perch);
    if (!info) return std::nullopt;
    return info->parent_pid;
}

std::string info_json_text(const InfoJson& info) {
    nlohmann::ordered_json record;
    record["mirl_id"] = info.mirl_id;
    record["started"] = info.started;
    record["mode"] = info.mode;
    std::visit([&](const auto& pid) { record["pid"] = pid; }, info.pid);
    record["session_id"] = info.session_id;
    record["state"] = to_string(info.state);
    if (info.parent_pid) record["parent_pid"] = *info.parent_pid;
    if (info.parent_id) record["parent_id"] = *info.parent_id;
    if (info.agent_id) record["agent_id"] = *info.agent_id;
    if (info.cwd) record["cwd"] = *info.cwd;
    if (info.client) record["client"] = *info.client;
    return record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::expected<void, std::string> write_info(const platform::Handle& perch_dir, const InfoJson& info) {
    return platform::write_durably(perch_dir, ".info.json.tmp", "info.json", info_json_text(info));
}

}  // namespace common
