#pragma once
// The one way a hook shows an agent's messages to its model: claim a batch, frame it, have
// the host's output written, and only then acknowledge it.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace integrations {

struct Shown {
    std::string model_text;   // the framed messages for the model ("" when none waits)
    std::string person_line;  // one line for the person at the session's terminal
    std::size_t count = 0;          // messages shown
    std::size_t still_waiting = 0;  // messages left in the inbox for the next output
};

// Claims what fits of agent `id`'s waiting messages within `budget` bytes, calls `emit`
// (which writes the host's output, false when it cannot) and acknowledges the shown messages
// once it has returned true; a failed emit leaves them in the inbox.
std::expected<Shown, std::string> show_messages(std::string_view id, std::size_t budget,
                                                const std::function<bool(const Shown&)>& emit);

}  // namespace integrations
