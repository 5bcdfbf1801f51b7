#pragma once
// Showing an agent's messages to its model, the one way every host integration does it.
//
// Each message lies between lines that carry a random token chosen after the messages were
// read, so no text can forge a header or a sender. One budget covers all the model sees
// (headers, sender ids, counts, instructions), and the person at the session gets a short
// printable line saying who wrote, never the text. A message leaves the inbox only once the
// host's output holding it has been written, and then the log records it as shown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace integrations {

// The most bytes one output shows a model: below Claude Code's 10,000 characters, past which
// it moves an output to a file.
inline constexpr std::size_t kShowBudget = 9000;

struct Shown {
    std::string model_text;   // framed messages + instructions for the model; "" when none shown
    std::string person_line;  // one short printable line for the person, "" when none shown
    std::size_t count = 0;    // messages shown
    std::size_t still_waiting = 0;
};

// Claims what fits of `id`'s waiting messages within `budget` bytes of model_text (everything
// counted), calls `emit` (which writes the host's output; false = could not), then acknowledges.
// Returns what was shown; messages stay in the inbox when emit fails. A message shown cut has
// its whole text written to the perch before emit, and the output names that copy only when it
// was written; when it could not be, the output says the rest cannot be shown, and the message
// is acknowledged all the same, so that it is shown once.
std::expected<Shown, std::string> show_messages(std::string_view id, std::size_t budget,
                                                const std::function<bool(const Shown&)>& emit);

// How the model is told to answer a sender: a shell command (`mirl send ID MESSAGE`), or,
// for a client that reads the messages through the MCP `inbox` tool, the `send` tool.
enum class AnswerBy { Shell, SendTool };

// As above; with `peek` every message stays in the inbox after emit, and none is logged.
struct ShowOptions {
    bool peek = false;
    AnswerBy answer_by = AnswerBy::Shell;
};
std::expected<Shown, std::string> show_messages(std::string_view id, std::size_t budget,
                                                const std::function<bool(const Shown&)>& emit,
                                                const ShowOptions& options);

// What a session is told at its start: who it is, who else is online, how to send.
std::string introduction(std::string_view id);

// The agents online besides `id` for an introduction, printable: "a, b and 3 more" (the
// first 20 named), or "none besides you".
std::string agents_online_besides(std::string_view id);

// --- the pieces, for the callers' tests ---

// One message as it is shown.
struct ShownMessage {
    std::string from;  // the sender as stored ("" for none)
    std::chrono::system_clock::time_point arrived;
    std::string text;              // whole, or the first part of a message cut to fit
    std::uint64_t text_bytes = 0;  // the whole text's length
    std::filesystem::path kept;    // where the whole text is kept when cut, else empty
    bool cut = false;              // cut to fit; with `kept` empty, the rest could not be kept
};

// For a ring's reply id ("<asker>.ring-<8 hex digits>", or "ring-<8 hex digits>" from nobody
// named) the asker it names, "" when none; nullopt for any other id.
std::optional<std::string> ring_asker(std::string_view from);

// The model's text: a count line, each message between lines marked with `boundary` (which
// neither a text nor a sender holds) with the way to answer its sender, every ring's as a
// question someone waits on, then how many wait.
std::string frame_messages(std::string_view self, const std::vector<ShownMessage>& messages,
                           std::size_t still_waiting, std::string_view boundary,
                           AnswerBy answer_by = AnswerBy::Shell);

// The person's line: how many messages for `self` and from whom, printable and at most
// kPersonLineBytes long.
inline constexpr std::size_t kPersonLineBytes = 160;
std::string person_line(std::string_view self, const std::vector<ShownMessage>& messages,
                        std::size_t still_waiting);

}  // namespace integrations
