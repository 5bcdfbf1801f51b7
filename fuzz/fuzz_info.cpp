// info.json is written by the agent's side and may be anything. The streaming reader must
// survive any bytes and agree, file for file and field for field, with a plain reading of
// the same rules on top of nlohmann's document parser.

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/info.hpp"
#include "fuzz_check.hpp"

namespace {

using json = nlohmann::json;

// The order is part of the rules: an index here is also the position in a document written as an
// array, and the field number used by read_field and by the final checks (3 is pid, 5 state, 6
// parent_pid). From index 6 on the fields are optional.
constexpr std::array<std::string_view, 10> kKeys = {
    "mirl_id", "started", "mode", "pid", "session_id",
    "state", "parent_pid", "parent_id", "agent_id", "cwd"};
constexpr std::array<std::string_view, 7> kStates = {
    "listener", "capsule", "live", "psyche", "spine", "touch", "working"};

// What the reader must make of one field: nullopt refuses the file.
struct Field {
    enum class Kind { Absent, String, Number } kind = Kind::Absent;
    std::string text;
    std::uint64_t number = 0;
};

// A null pointer stands for a missing key and is treated like an explicit null: the field is
// Absent when optional, and the whole file is refused otherwise.
std::optional<Field> read_field(std::size_t index, const json* value) {
    const bool optional = index >= 6;
    if (value == nullptr || value->is_null()) {
        if (!optional) return std::nullopt;
        return Field{};
    }
    // pid may be a number or a string, parent_pid only a number.
    const bool numeric = index == 3 || index == 6;
    if (numeric && value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        // 4294967295 still passes, 4294967296 refuses the file.
        if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return Field{Field::Kind::Number, {}, number};
    }
    // Negative and fractional numbers end here too: -1 or 1.0 is not an unsigned number, so it
    // fails the string test.
    if (!value->is_string() || index == 6) return std::nullopt;
    Field field{Field::Kind::String, value->get<std::string>(), 0};
    if (index == 5) {
        bool known = false;
        for (std::string_view word : kStates) known = known || word == field.text;
        if (!known) return std::nullopt;
    }
    return field;
}

std::optional<std::array<Field, 10>> reference(std::string_view text) {
    // nlohmann's parser skips a leading byte order mark and takes a NUL as the end of input, so
    // both must be refused before it runs.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    bool duplicate = false;
    std::set<std::string> keys;
    auto note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        // Only keys of the outermost object have depth 1, so a repeat inside a nested value is
        // allowed, while a repeated unknown key at the top refuses the file. The parser itself
        // would keep one of the values without complaint.
        if (event == json::parse_event_t::key && depth == 1)
            duplicate = !keys.insert(parsed.get<std::string>()).second || duplicate;
        return true;
    };
    // With exceptions off, a syntax error yields a discarded value.
    const json document = json::parse(text.begin(), text.end(), note_keys, false);
    if (document.is_discarded() || duplicate) return std::nullopt;

    std::array<Field, 10> fields;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        const json* value = nullptr;
        if (document.is_object()) {
            auto found = document.find(std::string(kKeys[i]));
            if (found != document.end()) value = &*found;
        } else if (document.is_array() && document.size() == kKeys.size()) {
            // The array form needs exactly ten elements, so an omitted optional field must be
            // written as null.
            value = &document[i];
        } else {
            return std::nullopt;
        }
        auto field = read_field(i, value);
        if (!field) return std::nullopt;
        fields[i] = std::move(*field);
    }
    return fields;
}

void require_string(const Field& field, const std::string& actual) {
    // The kind is compared as well, because an Absent field also has empty text.
    FUZZ_REQUIRE(field.kind == Field::Kind::String && field.text == actual);
}

void require_optional(const Field& field, const std::optional<std::string>& actual) {
    if (field.kind == Field::Kind::Absent) FUZZ_REQUIRE(!actual.has_value());
    else require_string(field, actual.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto info = common::parse_info(text);
    const auto expected = reference(text);
    // Reading expected below relies on this agreement.
    FUZZ_REQUIRE(info.has_value() == expected.has_value());
    if (!info) return 0;

    const auto& f = *expected;
    require_string(f[0], info->mirl_id);
    require_string(f[1], info->started);
    require_string(f[2], info->mode);
    // A quoted pid such as "123" must stay a string and not become the number 123.
    if (f[3].kind == Field::Kind::Number) {
        FUZZ_REQUIRE(std::holds_alternative<std::uint32_t>(info->pid));
        FUZZ_REQUIRE(std::get<std::uint32_t>(info->pid) == f[3].number);
    } else {
        FUZZ_REQUIRE(std::holds_alternative<std::string>(info->pid));
        require_string(f[3], std::get<std::string>(info->pid));
    }
    require_string(f[4], info->session_id);
    FUZZ_REQUIRE(common::to_string(info->state) == f[5].text);
    if (f[6].kind == Field::Kind::Absent) FUZZ_REQUIRE(!info->parent_pid.has_value());
    else FUZZ_REQUIRE(info->parent_pid.has_value() && *info->parent_pid == f[6].number);
    require_optional(f[7], info->parent_id);
    require_optional(f[8], info->agent_id);
    require_optional(f[9], info->cwd);
    return 0;
}
