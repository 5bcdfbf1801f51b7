#include "integrations/mcp_server.hpp"

// One thread reads request lines and answers each before reading on. A tool that waits (ring)
// runs on a thread of its own, so the reader goes on answering meanwhile; every answer is one
// line written whole under one lock, so the lines of different threads never mix. Nothing is
// kept between requests but those threads: a tool call reads and writes the home as the
// commands do, so a crash loses nothing a client was told.

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/streams.hpp"
#include "common/json.hpp"
#include "common/mirlery.hpp"
#include "common/text.hpp"
#include "integrations/mcp_tools.hpp"

namespace integrations {

namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// Newest first: a client asking for a version we do not know gets the newest.
constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                  "2024-11-05"};

// Far deeper than any request needs; without a bound a line of brackets would cost many times
// its own size once parsed.
constexpr int kDeepestRequest = 64;

// Tool calls that may wait at once; more would each hold a thread for their whole wait.
constexpr std::size_t kMostWaitingCalls = 16;

constexpr const char* kInstructions =
    "Messages between the coding agents of this machine. `send` delivers a message to an "
    "agent by its id, `ring` sends one and waits for the answer, `inbox` shows the messages "
    "sent to this agent (each once), `list` shows the agents and how many messages wait for "
    "each, and `whoami` names this agent.";

Json message_head(const Json& id) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    return message;
}

Json response(const Json& id, Json result) {
    Json message = message_head(id);
    message["result"] = std::move(result);
    return message;
}

Json error_response(const Json& id, int code, const std::string& text) {
    Json message = message_head(id);
    message["error"] = {{"code", code}, {"message", text}};
    return message;
}

// Answers go out whole, one line each, in the order they are finished.
class Output {
public:
    Output() = default;

    // True once the whole line is written; a pipe holds nothing back that a flush would push.
    bool write(const Json& message) {
        // Every text we answer with came from valid UTF-8, so the replacement never happens;
        // it only keeps a mistake of ours from ending the server.
        std::string line = common::compact_json(message);
        line += '\n';
        const std::lock_guard lock(mutex_);
        if (failed_) return false;
        if (!platform::write_all(platform::Stream::Output, line)) {
            failed_ = true;
            return false;
        }
        return true;
    }

    bool failed() {
        const std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    std::mutex mutex_;
    bool failed_ = false;
};

class Server {
public:
    explicit Server(const McpOptions& options) : options_(options) {}
    ~Server() { finish(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void handle(std::string_view line);
    void refuse_long_line() {
        output_.write(error_response(nullptr, kInvalidRequest,
                                     "request line longer than " + std::to_string(kLongestMcpLine) +
                                         " bytes; skipped"));
    }
    bool output_failed() { return output_.failed(); }
    // Waits for every tool call still running.
    void finish() { reap(true); }

private:
    void dispatch(const Json& id, std::string_view method, const Json& params);
    void call_tool(const Json& id, const Json& params);
    void run_tool(const Tool& tool, const Json& arguments, const Json& id, const McpOptions& options);
    McpOptions options_of_call(const Json& params) const;
    void reap(bool all);
    void answer(const Json& id, const ToolResult& result) {
        const bool written = output_.write(response(id, result_json(result)));
        if (result.then) result.then(written);
    }

    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    Output output_;
    const McpOptions& options_;
    std::vector<Running> running_;
};

void Server::handle(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;

    auto parsed = common::parse_json<Json>(line, kDeepestRequest);
    if (!parsed && parsed.error().kind == common::JsonError::Kind::TooDeep) {
        output_.write(error_response(nullptr, kInvalidRequest,
                                     "request nested deeper than " + std::to_string(kDeepestRequest) + " levels"));
        return;
    }
    if (!parsed) {
        // The library's own text quotes the input, which may be huge or not UTF-8.
        output_.write(error_response(nullptr, kParseError,
                                     common::is_valid_utf8(line)
                                         ? "parse error: not JSON (at byte " + std::to_string(parsed.error().byte) + ")"
                                         : std::string("parse error: the request is not valid UTF-8")));
        return;
    }
    Json request = std::move(*parsed);

    if (!request.is_object()) {
        output_.write(error_response(nullptr, kInvalidRequest,
                                     request.is_array() ? "batches are not supported; send one request per line"
                                                        : "a request must be a JSON object"));
        return;
    }
    const auto id = request.find("id");
    const bool has_id = id != request.end();
    if (has_id && !id->is_string() && !id->is_number_integer()) {
        output_.write(error_response(nullptr, kInvalidRequest, "the id must be a string or an integer"));
        return;
    }
    const Json answer_id = has_id ? *id : Json(nullptr);
    const auto method = request.find("method");
    // A response to a request of ours; we send none, so there is nothing to match it with.
    if (method == request.end() && (request.contains("result") || request.contains("error"))) return;
    const auto version = request.find("jsonrpc");
    if (version == request.end() || *version != "2.0") {
        output_.write(error_response(answer_id, kInvalidRequest, "jsonrpc must be \"2.0\""));
        return;
    }
    if (method == request.end() || !method->is_string()) {
        output_.write(error_response(answer_id, kInvalidRequest, "the method must be a string"));
        return;
    }
    // Notifications (initialized, cancelled, progress...) ask for nothing we keep.
    if (!has_id) return;
    const auto params = request.find("params");
    if (params != request.end() && !params->is_object()) {
        output_.write(error_response(answer_id, kInvalidParams, "params must be an object"));
        return;
    }
    dispatch(answer_id, method->get_ref<const std::string&>(),
             params == request.end() ? Json::object() : *params);
}

void Server::dispatch(const Json& id, std::string_view method, const Json& params) {
    if (method == "initialize") {
        std::string_view version = kProtocolVersions[0];
        const auto asked = params.find("protocolVersion");
        for (std::string_view known : kProtocolVersions)
            if (asked != params.end() && *asked == known) version = known;
        Json result = Json::object();
        result["protocolVersion"] = version;
        result["capabilities"] = {{"tools", Json::object()}};
        result["serverInfo"] = {{"name", "mirl"}, {"version", options_.version}};
        result["instructions"] = kInstructions;
        output_.write(response(id, std::move(result)));
    } else if (method == "ping") {
        output_.write(response(id, Json::object()));
    } else if (method == "tools/list") {
        output_.write(response(id, {{"tools", tools_list()}}));
    } else if (method == "tools/call") {
        call_tool(id, params);
    } else {
        output_.write(error_response(id, kMethodNotFound, "unknown method: " + std::string(method)));
    }
}

void Server::call_tool(const Json& id, const Json& params) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
        output_.write(error_response(id, kInvalidParams, "tools/call needs the tool's name as a string"));
        return;
    }
    const Tool* tool = find_tool(name->get_ref<const std::string&>());
    if (tool == nullptr) {
        output_.write(error_response(id, kInvalidParams, "unknown tool: " + name->get<std::string>()));
        return;
    }
    const auto arguments = params.find("arguments");
    if (arguments != params.end() && !arguments->is_object()) {
        answer(id, tool_failure("arguments must be an object"));
        return;
    }
    const Json given = arguments == params.end() ? Json::object() : *arguments;
    McpOptions call_options = options_of_call(params);
    if (!tool->waits) {
        run_tool(*tool, given, id, call_options);
        return;
    }
    reap(false);
    if (running_.size() >= kMostWaitingCalls) {
        answer(id, tool_failure(
            "too many calls waiting at once (" + std::to_string(kMostWaitingCalls) + "); try again when one has ended"));
        return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    running_.push_back({std::thread([this, tool, given, id, done, call_options] {
                            run_tool(*tool, given, id, call_options);
                            done->store(true);
                        }),
                        done});
}

McpOptions Server::options_of_call(const Json& params) const {
    McpOptions options = options_;
    if (!options_.agent_of_session) return options;
    const auto meta = params.find("_meta");
    if (meta == params.end() || !meta->is_object()) return options;
    const auto session = meta->find("threadId");
    if (session == meta->end() || !session->is_string()) return options;
    options.agent_id = options_.agent_of_session(session->get_ref<const std::string&>());
    if (!common::is_agent_id(options.agent_id)) options.agent_id.clear();
    return options;
}

void Server::run_tool(const Tool& tool, const Json& arguments, const Json& id, const McpOptions& options) {
    // The library throws only on a mistake of ours (a bad schema text, say): that call fails,
    // the server goes on.
    try {
        if (tool.respond != nullptr) {
            tool.respond(arguments, options, [&](const ToolResult& result) {
                const bool written = output_.write(response(id, result_json(result)));
                if (result.then) result.then(written);
                return written;
            });
        } else {
            answer(id, tool.call(arguments, options));
        }
    } catch (const Json::exception& error) {
        output_.write(error_response(id, kInternalError, std::string("internal error: ") + error.what()));
    }
}

void Server::reap(bool all) {
    std::erase_if(running_, [all](Running& running) {
        if (!all && !running.done->load()) return false;
        running.thread.join();
        return true;
    });
}

}  // namespace

std::expected<void, std::string> serve_mcp(const McpOptions& options) {
    Server server(options);
    std::string line;
    bool skipping = false;  // inside a line already refused as too long
    for (;;) {
        const auto got = platform::read_input_piece(64 * 1024);
        if (!got) return std::unexpected(got.error().text);
        if (got->empty()) break;
        std::string_view chunk(*got);
        while (!chunk.empty()) {
            const std::size_t newline = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, newline);
            if (!skipping && line.size() + piece.size() > kLongestMcpLine) {
                skipping = true;
                line.clear();
                server.refuse_long_line();
            }
            if (!skipping) line.append(piece);
            if (newline == std::string_view::npos) break;
            if (!skipping) server.handle(line);
            line.clear();
            skipping = false;
            chunk.remove_prefix(newline + 1);
        }
        if (server.output_failed()) break;
    }
    if (!skipping && !server.output_failed()) server.handle(line);
    server.finish();
    if (server.output_failed()) return std::unexpected("cannot write to standard output");
    return {};
}

}  // namespace integrations
