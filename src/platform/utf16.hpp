#pragma once
// Windows' own text: its calls take UTF-16, while names cross the floor as UTF-8. Windows only.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

// The UTF-16 of well-formed UTF-8; ill-formed input is refused, never replaced. Pure; any thread.
Result<std::wstring> utf16_of(std::string_view utf8);
// The UTF-8 of UTF-16; an unpaired surrogate is refused. Pure; any thread.
Result<std::string> utf8_of(std::wstring_view utf16);

}  // namespace platform
