#pragma once
// The one bounded wait on several handles at once: sockets, wake handles, watches.

#include <bitset>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <span>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

// The most handles one wait takes.
inline constexpr std::size_t kMostWaited = 8;
// Which handles were found ready, by their position in the list waited on.
using Ready = std::bitset<kMostWaited>;

// Waits until one or more of `handles` is readable, has hung up or failed, or the deadline
// passes, going on after signals with the time that is left; every handle found so, none at
// the deadline. A handle holding nothing is passed over. Any thread.
Result<Ready> wait_ready(std::span<const Handle* const> handles, std::chrono::steady_clock::time_point deadline);
Result<Ready> wait_ready(std::initializer_list<const Handle*> handles,
                         std::chrono::steady_clock::time_point deadline);

}  // namespace platform
