#include "integrations/show_messages.hpp"

#include "agent/hook.hpp"

namespace integrations {

std::expected<Shown, std::string> show_messages(std::string_view id, std::size_t budget,
                                                const std::function<bool(const Shown&)>& emit) {
    Shown shown;
    auto done = agent::show_messages(std::string(id), budget, [&](const std::string& text) {
        shown.model_text = text;
        return emit(shown);
    });
    if (!done) return std::unexpected(done.error());
    return shown;
}

}  // namespace integrations
