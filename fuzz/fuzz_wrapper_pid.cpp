// Wrapper pid files are written by wrappers outside this system and may hold anything.
// Besides surviving any bytes, the parser must agree with a digit-string reading of the
// same rule: trimmed, one optional '+', decimal digits, at most 4294967295.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "mirl/doctor.hpp"

namespace {

// The canonical decimal digits of the text, when the rule accepts it.
std::string expected_digits(std::string_view text) {
    std::string_view rest = common::trim_white_space(text);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return {};
    for (char c : rest)
        if (c < '0' || c > '9') return {};
    while (rest.size() > 1 && rest.front() == '0') rest.remove_prefix(1);
    constexpr std::string_view max = "4294967295";
    if (rest.size() > max.size() || (rest.size() == max.size() && rest > max)) return {};
    return std::string(rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto pid = mirl::parse_wrapper_pid(text);
    const std::string digits = expected_digits(text);
    FUZZ_REQUIRE(pid.has_value() == !digits.empty());
    if (pid) FUZZ_REQUIRE(std::to_string(*pid) == digits);
    return 0;
}
