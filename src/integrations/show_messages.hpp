#pragma once
// Showing an agent's waiting messages to a model, for every client's hooks alike.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace integrations {

struct Shown {
    std::string model_text;   // what the model reads ("" when nothing waits)
    std::string person_line;  // one line for a person watching the session
    std::size_t count = 0;
    std::size_t still_waiting = 0;
};

// Claims a batch of `id`'s waiting messages that fits `budget` bytes, frames it, calls `emit`
// (which writes the host's output) and acknowledges the batch only when emit returned true.
std::expected<Shown, std::string> show_messages(std::string_view id, std::size_t budget,
                                                const std::function<bool(const Shown&)>& emit);

}  // namespace integrations
