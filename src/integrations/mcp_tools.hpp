#pragma once
// The tools `mirl mcp` serves (send, ring, inbox, list, whoami, spawn): their schemas and what a call
// of each answers. The JSON-RPC around them is mcp_server's.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "integrations/mcp_server.hpp"

namespace integrations {

using Json = nlohmann::ordered_json;

struct ToolResult {
    bool is_error;
    std::string text;
    std::optional<Json> structured;  // the outcome record's JSON
    // Told whether the answer was written, once it was tried: what a tool must do only after
    // its answer is out (acknowledging shown messages) goes here.
    std::function<void(bool written)> then = {};
};

// A call that failed before it did anything, saying why.
ToolResult tool_failure(std::string text);

// The result as a tools/call answer: the text, the structured content, whether it failed.
Json result_json(const ToolResult& result);

struct Tool {
    const char* name;
    const char* description;
    const char* input_schema;   // JSON Schema text
    const char* output_schema;  // JSON Schema text of the outcome record
    ToolResult (*call)(const Json& arguments, const McpOptions& options);
    bool waits = false;  // runs on a thread of its own
    // Instead of `call`, for a tool that must know its answer was written before it goes on.
    void (*respond)(const Json& arguments, const McpOptions& options,
                    const std::function<bool(const ToolResult&)>& answer) = nullptr;
};

// The tool of that name, or nullptr.
const Tool* find_tool(std::string_view name);
// Every tool with its schemas, as tools/list answers.
Json tools_list();

}  // namespace integrations
