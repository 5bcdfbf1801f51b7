#pragma once
// `mirl mcp`: the messaging tools (send, ring, inbox, list, whoami) for any client of the Model
// Context Protocol, as newline-delimited JSON-RPC 2.0 on a pair of descriptors.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace integrations {

// The longest request line taken; a longer one is answered with an error and skipped unread.
inline constexpr std::size_t kLongestMcpLine = 4 * 1024 * 1024;

struct McpOptions {
    // The agent the tools act as: sends are signed with it, the inbox is its perch's. Empty for
    // a session that is no agent. REQUIRES: empty or common::is_agent_id.
    std::string agent_id;
    std::string version;  // reported as the server's version
    // For a client that names its session in each call (Codex's `_meta.threadId`): the agent
    // that session belongs to, "" for none. A call naming a session acts as that agent, not
    // as agent_id, since one server may serve the sessions of several agents. May be empty.
    std::function<std::string(std::string_view session)> agent_of_session;
};

// Answers the requests read from standard input on standard output until end of input, then
// waits for the tool calls still running (each bounded by its own time-out). Writes nothing but
// protocol messages to standard output. Fails when the input cannot be read or the output
// cannot be written.
std::expected<void, std::string> serve_mcp(const McpOptions& options);

}  // namespace integrations
