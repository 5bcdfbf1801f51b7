#pragma once
// Random names and tokens: claim directories, reply ids, session ids, the hooks' markers. They
// only need to differ from one another, but an id someone else could guess must not be
// taken over, so they come from the kernel's generator.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace platform {

// `count` bytes from getrandom, going on after signals; the errno of a failure.
std::expected<std::string, int> random_bytes(std::size_t count);
// The bytes as lowercase hexadecimal, two digits a byte.
std::string hex_of(std::string_view bytes);
// `count` random bytes as hexadecimal.
std::expected<std::string, int> random_hex(std::size_t count);

}  // namespace platform
