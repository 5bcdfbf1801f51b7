#include "integrations/show_messages.hpp"

#include "agent/hook.hpp"

namespace integrations {

std::expected<Shown, std::string> show_messages(std::string_view id, std::size_t budget,
                                                const std::function<bool(const Shown&)>& emit) {
    Shown shown;
    auto done = agent::show_messages(std::string(id), budget,
                                     [&](const std::string& text, std::size_t count, std::size_t still_waiting) {
        shown = {.model_text = text,
                 .person_line = count == 0 ? std::string()
                                           : "mirl: " + std::to_string(count) + (count == 1 ? " message" : " messages") +
                                                 " shown to the model",
                 .count = count,
                 .still_waiting = still_waiting};
        return emit(shown);
    });
    if (!done) return std::unexpected(done.error());
    return shown;
}

}  // namespace integrations
