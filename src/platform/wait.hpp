#pragma once
// The one bounded wait on several handles at once: sockets, wake handles, watches.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>

#include "platform/error.hpp"
#include "platform/handle.hpp"

namespace platform {

// Waits until one of `handles` is readable, has hung up or failed, or the deadline passes,
// going on after signals with the time that is left. The position in the list of the first such
// handle, nullopt at the deadline. A handle holding nothing is passed over. Any thread.
Result<std::optional<std::size_t>> first_ready(std::initializer_list<const Handle*> handles,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace platform
