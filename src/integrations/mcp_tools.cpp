/*
 * Runs the messaging tools a model calls by name and shapes what they answer. find_tool picks an
 * entry from one constant table, its handler checks the JSON arguments, runs the matching mirl
 * operation and builds a ToolResult, and result_json turns that into the answer's JSON. Bad
 * arguments and failed operations come back as results marked as errors, with plain text for the
 * model. The inbox entry has no `call` and answers through a callback, since its messages may
 * leave the inbox only after the answer is written. The handlers share no changing state here; the
 * acting agent comes in with the options.
 */
#include "integrations/mcp_tools.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <utility>

#include "common/mirlery.hpp"
#include "common/outcomes.hpp"
#include "common/text.hpp"
#include "integrations/show_messages.hpp"
#include "mirl/list.hpp"
#include "mirl/ring.hpp"
#include "mirl/send.hpp"
#include "mirl/status_text.hpp"
#include "mirl/team.hpp"
#include "mirl/whoami.hpp"
#include "platform/process.hpp"

namespace integrations {

ToolResult tool_failure(std::string text) { return {true, std::move(text), std::nullopt}; }

// `structuredContent` is left out, not set to null, when there is none, as after tool_failure. The
// `then` callback is not carried into the JSON.
Json result_json(const ToolResult& result) {
    Json json = Json::object();
    // The nested braces make an array of one object, [{"type":"text","text":...}]: a braced list
    // of pairs that each start with a string becomes an object.
    json["content"] = Json::array({{{"type", "text"}, {"text", result.text}}});
    if (result.structured) json["structuredContent"] = *result.structured;
    json["isError"] = result.is_error;
    return json;
}

namespace {

// A ring's wait unless the call says otherwise: under the 60 s after which clients commonly
// give up on a call.
constexpr double kRingSeconds = 50;
// The longest wait a call may ask for.
constexpr double kLongestRingSeconds = 3600;

// Shared by inbox, whoami and spawn, which refuse an empty agent_id; send and ring pass it on as
// it is.
constexpr const char* kNoAgent =
    "this session is no agent: the server was started without MIRL in its environment and "
    "without --as ID";

// The outcome record's own JSON, so that structuredContent never drifts from `--json`.
template <class Outcome>
ToolResult outcome_result(const Outcome& outcome, bool is_error, std::string text) {
    // When the record cannot be written as JSON, the call is answered as failed with that error,
    // and the text made for the outcome is dropped.
    auto json = common::to_json(outcome);
    if (!json) return tool_failure(json.error());
    return {is_error, std::move(text), Json::parse(*json)};
}

// The error names the argument, so that the model can correct its call. An empty string is
// accepted here. Arguments that are no JSON object find nothing and so count as missing.
std::expected<std::string, std::string> string_argument(const Json& arguments, const char* name) {
    const auto found = arguments.find(name);
    if (found == arguments.end()) return std::unexpected(std::string("missing argument `") + name + "`");
    if (!found->is_string()) return std::unexpected(std::string("argument `") + name + "` must be a string");
    return found->get<std::string>();
}

// Only a missing flag means false: null, 0 or "true" is an error, not converted.
std::expected<bool, std::string> flag_argument(const Json& arguments, const char* name) {
    const auto found = arguments.find(name);
    if (found == arguments.end()) return false;
    if (!found->is_boolean()) return std::unexpected(std::string("argument `") + name + "` must be true or false");
    return found->get<bool>();
}

ToolResult call_send(const Json& arguments, const McpOptions& options) {
    const auto target = string_argument(arguments, "target");
    if (!target) return tool_failure(target.error());
    const auto message = string_argument(arguments, "message");
    if (!message) return tool_failure(message.error());
    // An error here means there is no outcome to report. A status such as NoPerch is an outcome,
    // and its record still goes into the answer.
    const auto outcome = mirl::send_result(*target, options.agent_id, *message);
    if (!outcome) return tool_failure(outcome.error());
    using common::SendStatus;
    // The id came from the caller and goes into text that is dumped as JSON, which the library
    // refuses for bytes that are not valid UTF-8.
    const std::string shown = common::lossy_utf8(outcome->target);
    // Queued is not a failure: the message waits for its receiver, and an error mark could lead
    // the model to send it again.
    const bool failed = outcome->status == SendStatus::NoPerch || outcome->status == SendStatus::EmptyMessage;
    std::string text = mirl::send_status_text(outcome->status, shown, mirl::Reader::Model);
    return outcome_result(*outcome, failed, std::move(text));
}

ToolResult call_ring(const Json& arguments, const McpOptions& options) {
    const auto target = string_argument(arguments, "target");
    if (!target) return tool_failure(target.error());
    const auto message = string_argument(arguments, "message");
    if (!message) return tool_failure(message.error());
    double seconds = kRingSeconds;
    if (const auto timeout = arguments.find("timeout"); timeout != arguments.end()) {
        // The range is checked before the conversion to milliseconds below, so the cast to an
        // integer cannot overflow. The bounds are repeated in the error text and in ring's input
        // schema, so change all of them together.
        if (!timeout->is_number() || !(timeout->get<double>() >= 0 && timeout->get<double>() <= kLongestRingSeconds))
            return tool_failure("argument `timeout` must be a number of seconds from 0 to 3600");
        seconds = timeout->get<double>();
    }
    // Rounded up, so that a tiny wait does not become none: 0.0004 s is 0.4 ms and gives 1 ms,
    // while 0 stays 0. The longest, 3600 s, gives 3,600,000 ms.
    const auto wait = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
    const auto outcome = mirl::ring_result(*target, options.agent_id, *message, wait);
    if (!outcome) return tool_failure(outcome.error());
    using common::RingStatus;
    const std::string shown = common::lossy_utf8(outcome->target);
    // Sent without a reply, and queued, are ordinary ends of a ring and not marked as errors.
    const bool failed = outcome->status == RingStatus::NoPerch || outcome->status == RingStatus::EmptyMessage;
    std::string text = mirl::ring_status_text(outcome->status, shown, outcome->reply.value_or(""), mirl::Reader::Model);
    return outcome_result(*outcome, failed, std::move(text));
}

ToolResult call_list(const Json& arguments, const McpOptions&) {
    const auto online_only = flag_argument(arguments, "online_only");
    if (!online_only) return tool_failure(online_only.error());
    // The two false values are live_only and include_psyche.
    const auto outcome = mirl::list_result(*online_only, false, false);
    if (!outcome) return tool_failure(outcome.error());
    std::string text;
    // Pointers, since a braced list of the groups themselves would copy them. Online agents come
    // first.
    for (const auto* group : {&outcome->online, &outcome->offline}) {
        for (const common::PerchInfo& perch : *group) {
            // The newline goes before each line but the first, so the text has none at its end. A
            // line reads like `bob (online, STATE, 2 pending)`.
            text += (text.empty() ? "" : "\n") + common::lossy_utf8(perch.id) + " (" +
                    (perch.online ? "online" : "offline") + ", " + common::lossy_utf8(perch.state) + ", " +
                    std::to_string(perch.pending) + " pending)";
        }
    }
    return outcome_result(*outcome, false, text.empty() ? "no agents" : text);
}

// Answers through `answer` itself: the messages it shows leave the inbox only once the answer
// holding them is written.
void call_inbox(const Json& arguments, const McpOptions& options, const std::function<bool(const ToolResult&)>& answer) {
    const auto peek = flag_argument(arguments, "peek");
    if (!peek) {
        answer(tool_failure(peek.error()));
        return;
    }
    if (options.agent_id.empty()) {
        answer(tool_failure(kNoAgent));
        return;
    }
    // Set before the answer is tried, so a failed write counts too: one request must never get a
    // second answer.
    bool answered = false;
    const auto done = integrations::show_messages(
        options.agent_id, integrations::kShowBudget,
        [&](const integrations::Shown& shown) {
            answered = true;
            Json structured = Json::object();
            structured["text"] = shown.model_text;
            structured["count"] = shown.count;
            structured["more_waiting"] = shown.still_waiting;
            // The result of the write goes back to show_messages, which acknowledges the messages
            // on true and on false leaves them to return to the inbox. With peek they are released
            // before this runs.
            return answer({false, shown.count == 0 ? std::string("no messages") : shown.model_text, std::move(structured)});
        },
        integrations::ShowOptions{.peek = *peek, .answer_by = integrations::AnswerBy::SendTool});
    if (done) return;
    // The answer is out, so this is all that is left to say; a message not acknowledged is
    // shown again.
    if (answered) {
        // Goes to standard error because standard output carries protocol messages only.
        std::fprintf(stderr, "mirl mcp: %s\n", common::printable(done.error()).c_str());
    } else {
        // show_messages failed before it had anything to show, for instance when the inbox could
        // not be opened, so the request still needs its answer.
        answer(tool_failure(done.error()));
    }
}

ToolResult call_whoami(const Json&, const McpOptions& options) {
    if (options.agent_id.empty()) return tool_failure(kNoAgent);
    const auto outcome = mirl::whoami_result(options.agent_id);
    if (!outcome) return tool_failure(outcome.error());
    return outcome_result(*outcome, false,
                          "this session is the agent " + outcome->mirl_id + (outcome->is_live ? " (live)" : ""));
}


// Spelled out whole at compile time: a schema built by concatenation at start-up would cost
// every mirl command, the hooks included, a few allocations before main.
#define MIRL_PERCH_SCHEMA                                                                              \
    R"({"type":"object","properties":{"id":{"type":"string"},"pending":{"type":"integer"},)"          \
    R"("state":{"type":"string"},"online":{"type":"boolean"},"is_live":{"type":"boolean"},)"         \
    R"("turn":{"type":"string","enum":["busy","idle"]}},)"                                              \
    R"("required":["id","pending","state","online","is_live"]})"

// The team file of the directory the agent runs in or of one above it (a worktree of the
// team lies inside the team's directory).
std::optional<std::filesystem::path> team_file_above(std::filesystem::path dir) {
    // An empty path, as current_path gives on failure, ends the search at once. From /a/b the
    // directories tried are /a/b, /a and /, and the nearest file wins.
    for (int depth = 0; depth < 64 && !dir.empty(); ++depth) {
        std::error_code ec;
        const std::filesystem::path file = dir / mirl::kTeamFileName;
        // With the error code overload, a directory that cannot be looked into counts as one
        // without the file, and the search goes on upwards.
        if (std::filesystem::is_regular_file(file, ec)) return file;
        // The root is its own parent; without this test it would be tried again until the depth
        // runs out.
        if (dir == dir.parent_path()) break;
        dir = dir.parent_path();
    }
    return std::nullopt;
}

// Adds a helper to the caller's running team, as `mirl up --agent` does: the team's bound
// (max_agents) keeps a model from starting agents without end.
ToolResult call_spawn(const Json& arguments, const McpOptions& options) {
    // The id only decides whether the call is allowed. The team is found from the server's working
    // directory.
    if (options.agent_id.empty()) return tool_failure(kNoAgent);
    const auto id = string_argument(arguments, "id");
    if (!id) return tool_failure(id.error());
    const auto run = string_argument(arguments, "run");
    if (!run) return tool_failure(run.error());
    std::string task;
    // A missing task stays empty, but one that is given must be a string.
    if (arguments.contains("task")) {
        const auto given = string_argument(arguments, "task");
        if (!given) return tool_failure(given.error());
        task = *given;
    }
    const auto worktree = flag_argument(arguments, "worktree");
    if (!worktree) return tool_failure(worktree.error());
    std::error_code ec;
    const auto file = team_file_above(std::filesystem::current_path(ec));
    if (ec || !file) return tool_failure("this agent runs in no team: no mirl-team.toml here or above");
    const auto self = platform::self_executable();
    if (!self) return tool_failure("cannot find this mirl's own path");
    auto extra = mirl::extra_agent(*file, *id, *run, task, *worktree);
    if (!extra) return tool_failure(extra.error());
    auto outcome = mirl::team_up({.file = *file, .mirl_path = self->string(), .extra = std::move(*extra)});
    if (!outcome) return tool_failure(outcome.error());
    const mirl::TeamRow& row = outcome->rows.front();
    Json structured = {{"id", row.id}, {"window", row.window}, {"state", row.state}};
    std::string text = row.id + ": " + row.state + " in " + row.window;
    if (!row.detail.empty()) text += "\n" + row.detail;
    // A helper that did not come up well is marked as an error yet keeps its structured row, so
    // the model sees the state it reached. The `true` keeps line breaks, which set the detail on
    // its own line.
    return {!outcome->all_ok, common::printable(text, true), std::move(structured)};
}

// Adjacent literals join at compile time, so both arrays carry the same perch schema and one
// change to the macro reaches both.
constexpr const char* kListSchema =
    R"({"type":"object","properties":{"online":{"type":"array","items":)" MIRL_PERCH_SCHEMA
    R"(},"offline":{"type":"array","items":)" MIRL_PERCH_SCHEMA R"(}},"required":["online","offline"]})";
#undef MIRL_PERCH_SCHEMA

// The fields are given by position, and tools_list keeps this order. Each output schema must fit
// what its handler puts into `structured`. The schemas are plain text to the compiler: a slip in
// their JSON shows only when tools_list parses them and throws. A caller must look at `respond`
// before using `call`, which is null for inbox.
const Tool kTools[] = {
    {"send",
     "Send a message to another agent by its id. It is delivered at once when the agent is "
     "online and queued for it otherwise.",
     R"({"type":"object","properties":{"target":{"type":"string","description":"Id of the receiving agent"},)"
     R"("message":{"type":"string","description":"The message text"}},"required":["target","message"]})",
     R"({"type":"object","properties":{"target":{"type":"string"},)"
     R"("status":{"type":"string","enum":["sent","queued","no_perch","empty_message"]},)"
     R"("queued":{"type":"boolean"}},"required":["target","status","queued"]})",
     call_send},
    {"ring",
     "Send a message to another agent and wait for its answer (up to `timeout` seconds, default 50). "
     "A message to an agent that is not online is queued and not waited for.",
     R"({"type":"object","properties":{"target":{"type":"string","description":"Id of the receiving agent"},)"
     R"("message":{"type":"string","description":"The message text"},)"
     R"("timeout":{"type":"number","minimum":0,"maximum":3600,"description":"Seconds to wait for the answer, 50 unless given"}},)"
     R"("required":["target","message"]})",
     R"({"type":"object","properties":{"target":{"type":"string"},)"
     R"("status":{"type":"string","enum":["sent_and_replied","queued","no_perch","empty_message","sent"]},)"
     R"("reply":{"type":["string","null"]}},"required":["target","status","reply"]})",
     call_ring, true},
    {"list", "List the agents with their state, whether they are online and how many messages wait for each.",
     R"({"type":"object","properties":{"online_only":{"type":"boolean","description":"Only agents that are online"}}})",
     kListSchema, call_list},
    {"inbox",
     "Show the messages waiting for this agent, oldest first, as many as fit in about 9,000 bytes, and "
     "take them out of the inbox (unless peek), so that each is shown once. Each message lies between "
     "lines marked with a token of this answer's own, with how to answer its sender.",
     R"({"type":"object","properties":{"peek":{"type":"boolean","description":"Leave the messages in the inbox"}}})",
     R"({"type":"object","properties":{"text":{"type":"string"},"count":{"type":"integer"},)"
     R"("more_waiting":{"type":"integer"}},"required":["text","count","more_waiting"]})",
     nullptr, false, call_inbox},
    {"whoami", "Name the agent this session is, the id others send to, and whether it is live.",
     R"({"type":"object","properties":{}})",
     R"({"type":"object","properties":{"mirl_id":{"type":"string"},"is_live":{"type":"boolean"}},)"
     R"("required":["mirl_id","is_live"]})",
     call_whoami},
    {"spawn",
     "Start a helper agent in this agent's team (its own tmux window under `mirl run`), wait until it is "
     "ready and send it its first task from the team. The team holds at most its max_agents agents.",
     R"({"type":"object","properties":{"id":{"type":"string","description":"Id of the new agent"},)"
     R"("run":{"type":"string","description":"The command it runs, split as a shell would"},)"
     R"("task":{"type":"string","description":"Its first message"},)"
     R"("worktree":{"type":"boolean","description":"A git worktree of its own"}},"required":["id","run"]})",
     R"({"type":"object","properties":{"id":{"type":"string"},"window":{"type":"string"},)"
     R"("state":{"type":"string"}},"required":["id","window","state"]})",
     call_spawn, true},
};

}  // namespace

// Matches the whole name, case included. The pointer leads into the constant table, so it stays
// valid while the program runs.
const Tool* find_tool(std::string_view name) {
    for (const Tool& tool : kTools)
        if (name == tool.name) return &tool;
    return nullptr;
}

Json tools_list() {
    Json tools = Json::array();
    for (const Tool& tool : kTools) {
        Json entry = Json::object();
        entry["name"] = tool.name;
        entry["description"] = tool.description;
        // Parsed so that the schema is nested as an object; assigning the text would send it as
        // one quoted string.
        entry["inputSchema"] = Json::parse(tool.input_schema);
        entry["outputSchema"] = Json::parse(tool.output_schema);
        tools.push_back(std::move(entry));
    }
    return tools;
}

}  // namespace integrations
