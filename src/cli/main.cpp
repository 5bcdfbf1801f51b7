// The mirl command line: parses arguments with CLI11, calls one result function and
// renders its outcome as JSON or as text. Handlers only build a Report; of the commands,
// main alone writes to the terminal and chooses the exit status (hooks and the MCP server
// write what their host reads themselves). The one exception is inbox, which
// prints each message as it goes, because reading acknowledges it.

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "integrations/hook.hpp"
#include "integrations/hook_install.hpp"
#include "mirl/inbox.hpp"
#include "mirl/init.hpp"
#include "integrations/mcp.hpp"
#include "wrapper/run.hpp"
#include "common/clock.hpp"
#include "common/info.hpp"
#include "common/mirlery.hpp"
#include "common/outcomes.hpp"
#include "common/text.hpp"
#include "integrations/gemini_hooks.hpp"
#include "integrations/gemini_install.hpp"
#include "integrations/codex_hooks.hpp"
#include "integrations/codex_install.hpp"
#include "integrations/codex_session.hpp"
#include "integrations/codex_waker.hpp"
#include "mirl/doctor.hpp"
#include "mirl/list.hpp"
#include "mirl/log.hpp"
#include "mirl/ring.hpp"
#include "mirl/send.hpp"
#include "mirl/stop.hpp"
#include "mirl/whoami.hpp"

namespace {

constexpr const char* kVersionLine = "mirl " MIRL_VERSION " (commit " MIRL_COMMIT ")\n";

enum Exit { ok = 0, failure = 1, usage = 2, no_perch = 3, empty_message = 4, no_answer = 5 };

struct Args {
    bool json = false;
    bool colour = false;
    std::string from;
    std::string target;
    std::vector<std::string> words;
    bool online = false;
    bool live = false;
    bool psyche = false;
    bool all = false;
    std::optional<std::string> id;
    bool fix = false;
    bool peek = false;
    double wait_seconds = 0;
    std::string state = "listener";
    std::string restart;
    std::string agent_id;
    std::vector<std::string> command;
    std::string as_id;
    std::string hook_action;
    std::string hook_client;     // --client: the client an EVENT's hook runs for ("" is Claude Code)
    std::string install_client;  // the client install and uninstall work on ("" is Claude Code)
    bool project = false;
    bool dry_run = false;
    bool follow = false;
    std::string since;
    std::vector<std::string> ids;
    double timeout_seconds = std::chrono::duration<double>(mirl::kRingTimeout).count();
};

struct Report {
    int status = ok;
    std::string out;
    std::string err;
};

Report fail(const std::string& message) { return {failure, "", "mirl: " + message + "\n"}; }

// Input refused before anything is stored, sent or removed, so that a caller may correct it
// and run the command again without doing anything twice.
Report refuse(const std::string& message) { return {usage, "", "mirl: " + message + "\n"}; }

// Why an id given on the command line cannot be shown in the JSON outcome, or nullopt. The
// check comes first because the command's work would otherwise be done, and then reported
// as a failure that invites a retry.
std::optional<std::string> unwritable_id(const Args& args, const char* what, std::string_view id) {
    if (!args.json || common::is_valid_utf8(id)) return std::nullopt;
    return std::string(what) + " is not valid UTF-8, so the outcome cannot be written as JSON";
}

template <class Outcome>
Report json_report(const Outcome& outcome, int status) {
    auto text = common::to_json(outcome);
    if (!text) return fail(text.error());
    return {status, *text + "\n", ""};
}

// Names come from directory entries and arguments: never let them steer the terminal.
std::string shown(std::string_view text) { return common::printable(text); }

// A message's text keeps its lines and tabs; every other control character could steer the
// terminal of whoever reads it.
std::string shown_text(std::string_view text) { return common::printable(text, /*keep_lines=*/true); }

std::size_t width(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string pad(std::string text, std::size_t to) {
    text.append(to - std::min(to, width(text)), ' ');
    return text;
}

std::string paint(const Args& args, const std::string& text, const char* sgr) {
    return args.colour ? "\x1b[" + std::string(sgr) + "m" + text + "\x1b[0m" : text;
}

// The message of send and ring: the words joined by spaces, or standard input for "-".
std::expected<std::string, std::string> message_body(const Args& args) {
    std::string body;
    if (args.words.size() == 1 && args.words[0] == "-") {
        body.assign(std::istreambuf_iterator<char>(std::cin), {});
        if (std::cin.bad()) return std::unexpected("cannot read the message from standard input");
        return body;
    }
    for (std::size_t i = 0; i < args.words.size(); ++i) body += (i > 0 ? " " : "") + args.words[i];
    return body;
}

// Why send or ring must refuse its input before doing anything, or nullopt.
std::optional<std::string> refused_message(const Args& args, std::string_view body) {
    if (const auto fault = common::storage_fault(body)) return "the message " + std::string(*fault);
    if (const auto fault = common::storage_fault(args.from)) return "the sender id " + std::string(*fault);
    if (!args.from.empty() && !common::is_agent_id(args.from)) return "the sender id is not a valid agent id";
    return unwritable_id(args, "the target", args.target);
}

Report run_send(const Args& args) {
    const auto read = message_body(args);
    if (!read) return fail(read.error());
    const std::string& body = *read;
    if (const auto why = refused_message(args, body)) return refuse(*why);
    auto outcome = mirl::send_result(args.target, args.from, body);
    if (!outcome) return fail(outcome.error());
    int status = outcome->status == common::SendStatus::NoPerch        ? no_perch
                 : outcome->status == common::SendStatus::EmptyMessage ? empty_message
                                                                       : ok;
    if (args.json) return json_report(*outcome, status);
    std::string target = shown(outcome->target);
    switch (outcome->status) {
        case common::SendStatus::Sent: return {ok, "sent to " + target + "\n", ""};
        case common::SendStatus::Queued: return {ok, "queued for " + target + "\n", ""};
        case common::SendStatus::NoPerch: return {status, "", "mirl: no perch named " + target + "\n"};
        case common::SendStatus::EmptyMessage: break;
    }
    return {status, "", "mirl: the message is empty; nothing sent\n"};
}

Report run_list(const Args& args) {
    if (args.json) {
        auto outcome = mirl::list_result(args.online, args.live, args.psyche);
        if (!outcome) return fail(outcome.error());
        return json_report(*outcome, ok);
    }
    auto listed = mirl::list_with_inbox(args.online, args.live, args.psyche);
    if (!listed) return fail(listed.error());

    // PENDING: queued in the spool; INBOX: delivered, waiting to be shown.
    std::vector<std::vector<std::string>> rows{{"ID", "STATE", "ONLINE", "LIVE", "PENDING", "INBOX"}};
    for (const auto& [group, inbox] : {std::pair{&listed->outcome.online, &listed->online_inbox},
                                       std::pair{&listed->outcome.offline, &listed->offline_inbox}})
        for (std::size_t i = 0; i < group->size(); ++i) {
            const common::PerchInfo& perch = (*group)[i];
            rows.push_back({shown(perch.id), shown(perch.state), perch.online ? "yes" : "no",
                            perch.is_live ? "yes" : "no", std::to_string(perch.pending),
                            std::to_string((*inbox)[i])});
        }
    if (rows.size() == 1) return {ok, "no perches\n", ""};

    std::vector<std::size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
    std::string out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (std::size_t i = 0; i < rows[r].size(); ++i) {
            const std::string& cell = rows[r][i];
            line += r > 0 && i == 2 && cell == "yes" ? paint(args, cell, "32") : cell;
            if (i + 1 < rows[r].size()) line.append(widths[i] + 2 - width(cell), ' ');
        }
        out += (r == 0 ? paint(args, line, "1") : line) + "\n";
    }
    return {ok, out, ""};
}

Report run_stop(const Args& args) {
    if (args.id && !args.all) {
        if (const auto why = unwritable_id(args, "the id", *args.id)) return refuse(*why);
    }
    auto outcome = mirl::stop_result(args.id, args.all);
    if (!outcome) return fail(outcome.error());
    if (args.json) return json_report(*outcome, ok);
    if (outcome->stopped.empty()) return {ok, "nothing to stop\n", ""};
    std::string names;
    for (std::size_t i = 0; i < outcome->stopped.size(); ++i)
        names += (i > 0 ? ", " : "") + shown(outcome->stopped[i]);
    return {ok, "stopped " + names + "\n", ""};
}

Report run_doctor(const Args& args) {
    common::DoctorOutcome outcome = mirl::doctor_result(args.fix);
    int status = outcome.fail_count > 0 ? failure : ok;
    if (args.json) return json_report(outcome, status);

    std::size_t name_width = 0;
    for (const auto& check : outcome.checks) name_width = std::max(name_width, width(shown(check.name)));
    std::string out;
    for (const auto& check : outcome.checks) {
        const char* sgr = mirl::has_status(check, mirl::CheckStatus::Pass)   ? "32"
                          : mirl::has_status(check, mirl::CheckStatus::Warn) ? "33"
                                                                             : "31";
        out += paint(args, pad(shown(check.status), 4), sgr) + "  " +
               pad(shown(check.name), name_width) + "  " + shown(check.detail) + "\n";
    }
    out += std::to_string(outcome.pass_count) + " pass, " + std::to_string(outcome.warn_count) +
           " warn, " + std::to_string(outcome.fail_count) + " fail\n";
    const bool layout_failed = std::ranges::any_of(outcome.checks, [](const common::DoctorCheck& check) {
        return check.name == "vesk layout" && mirl::has_status(check, mirl::CheckStatus::Fail);
    });
    if (layout_failed) out += "run `mirl init` to create the home's missing directories\n";
    return {status, out, ""};
}

Report run_init(const Args& args) {
    auto home = mirl::init_home();
    if (!home) return fail(home.error());
    if (args.json) {
        const nlohmann::ordered_json object = {{"home", common::lossy_utf8(home->string())}};
        return {ok, object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n", ""};
    }
    return {ok, shown(home->string()) + "\n", ""};
}

// Prints each message itself, flushed, before the inbox removes its file: a message that is
// not on standard output yet must not be acknowledged. The text arrives in pieces, each
// printed as it comes, so a message of any size takes little memory.
Report run_inbox(const Args& args) {
    const mirl::InboxOptions options{
        .peek = args.peek,
        .wait = std::chrono::milliseconds(static_cast<long long>(std::ceil(args.wait_seconds * 1000))),
    };
    std::string file;  // the message's name, which JSON prints after the text
    mirl::ShowPieces show{
        .begin = [&args, &file](const inbox::InboxMessage& head) {
            file = head.file;
            if (args.json) {
                std::cout << R"({"from":")" << inbox::json_string_piece(head.from) << R"(","text":")";
            } else {
                const std::string header = head.from.empty() ? "no sender" : "from " + shown(head.from);
                std::cout << paint(args, header, "1") << "\n";
            }
            return !std::cout.fail();
        },
        .text = [&args](std::string_view piece) {
            std::cout << (args.json ? inbox::json_string_piece(piece) : shown_text(piece));
            return !std::cout.fail();
        },
        .end = [&args, &file] {
            if (args.json) std::cout << R"(","file":")" << inbox::json_string_piece(file) << R"("})";
            std::cout << "\n";
            std::cout.flush();
            return !std::cout.fail();
        },
    };
    auto shown_count = mirl::read_inbox(*args.id, options, show);
    if (!shown_count) return fail(shown_count.error());
    if (*shown_count == 0 && !args.json) return {ok, "no messages\n", ""};
    return {ok, "", ""};
}

// SECONDS for --wait: a finite number from 0 to a billion (about 31 years), so every wait ends.
std::string check_wait_seconds(const std::string& text) {
    double seconds = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || !(seconds >= 0 && seconds <= 1e9))
        return "SECONDS must be a number from 0 to 1000000000";
    return "";
}

// The wrapper runs until its command ends for good; what it has to say on the way (restarts,
// giving up) goes to standard error as it happens.
Report run_run(const Args& args) {
    wrapper::RunOptions options;
    options.id = args.agent_id;
    options.state = common::parse_perch_state(args.state).value_or(common::PerchState::Listener);
    options.restart_on_failure = args.restart == "on-failure";
    options.command = args.command;
    options.notice = [](std::string_view line) { std::cerr << "mirl: " << shown(line) << std::endl; };
    // An interactive Codex session is woken at its prompt when messages arrive.
    if (integrations::is_interactive_codex(args.command)) {
        options.companion = [id = args.agent_id, command = args.command] {
            return integrations::make_codex_waker(id, command);
        };
    }
    auto status = wrapper::run_agent(options);
    if (!status) return fail(shown(status.error()));
    return {*status, "", ""};
}

// Serves until the client closes standard input; everything it says on the way is protocol.
Report run_mcp(const Args& args) {
    if (!args.as_id.empty() && !common::is_agent_id(args.as_id)) {
        return refuse("not an id an agent may sign with: " + shown(args.as_id));
    }
    // A client that goes away while we answer is an error to report, not a reason to die.
    ::signal(SIGPIPE, SIG_IGN);
    // Codex names its session (thread) in every call; one server of its shared app-server may
    // serve several agents' sessions.
    const auto agent_of_session = [](std::string_view thread) {
        const auto agent = integrations::codex_agent(thread);
        return agent ? agent->first : std::string();
    };
    auto served = integrations::serve_mcp(STDIN_FILENO, STDOUT_FILENO,
                                   {.agent_id = args.as_id, .version = MIRL_VERSION, .agent_of_session = agent_of_session});
    if (!served) return fail(served.error());
    return {ok, "", ""};
}

// Codex's config.toml, naming this mirl by its absolute path.
Report run_codex_install(const Args& args) {
    if (args.project) return refuse("--project is for Claude Code; Codex reads its hooks from $CODEX_HOME/config.toml");
    if (args.dry_run && args.hook_action == "uninstall") return refuse("--dry-run goes with install");
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find this mirl's own path: " + ec.message());
    auto report = integrations::install_codex(
        {.uninstall = args.hook_action == "uninstall", .dry_run = args.dry_run, .mirl_path = self.string()});
    if (!report) return fail(shown(report.error()));
    return {ok, shown_text(*report), ""};
}

// `hook EVENT` writes its own output, flushed before it acknowledges what it showed; install
// and uninstall name this mirl by its absolute path in the user's settings (the project's
// files name `mirl` on PATH).
Report run_hook(const Args& args) {
    const bool installing = args.hook_action == "install" || args.hook_action == "uninstall";
    if (!installing) {
        if (args.project || args.dry_run) return refuse("--project and --dry-run go with install and uninstall");
        if (!args.install_client.empty()) return refuse("a hook EVENT names its client with --client");
        if (args.hook_client == "codex") {
            const auto event = integrations::parse_codex_hook_event(args.hook_action);
            if (!event) return refuse("the Codex hooks are session-start, prompt and stop");
            return {integrations::run_codex_hook(*event), "", ""};
        }
        if (args.hook_client == "gemini") {
            const auto event = integrations::parse_gemini_event(args.hook_action);
            if (!event) return refuse("Gemini CLI has no " + args.hook_action + " hook");
            return {integrations::run_gemini_hook(*event), "", ""};
        }
        return {integrations::run_hook(*integrations::parse_hook_event(args.hook_action)), "", ""};
    }
    if (!args.hook_client.empty()) return refuse("--client goes with a hook EVENT; name the client after " + args.hook_action);
    if (args.install_client == "codex") return run_codex_install(args);
    if (args.dry_run && args.hook_action == "uninstall") return refuse("--dry-run goes with install");
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find this mirl's own path: " + ec.message());
    std::expected<std::string, std::string> report;
    if (args.install_client == "gemini") {
        // Gemini CLI asks before it applies a project's policies: the user's settings only.
        if (args.project) return refuse("--project goes with claude; Gemini CLI is set up in ~/.gemini");
        report = integrations::install_gemini(
            {.uninstall = args.hook_action == "uninstall", .dry_run = args.dry_run, .mirl_path = self.string()});
    } else {
        report = integrations::install_hooks({.uninstall = args.hook_action == "uninstall",
                                       .project = args.project,
                                       .dry_run = args.dry_run,
                                       .mirl_path = self.string()});
    }
    if (!report) return fail(shown(report.error()));
    return {ok, shown_text(*report), ""};
}

// The agent this command runs as is the one MIRL names; unset, the caller is no agent.
Report run_whoami(const Args& args) {
    const char* id = std::getenv("MIRL");
    auto outcome = mirl::whoami_result(id == nullptr ? "" : id);
    if (!outcome) return fail(outcome.error());
    if (args.json) return json_report(*outcome, ok);
    return {ok, shown(outcome->mirl_id) + (outcome->is_live ? " (live)" : "") + "\n", ""};
}

Report run_ring(const Args& args) {
    const auto body = message_body(args);
    if (!body) return fail(body.error());
    if (const auto why = refused_message(args, *body)) return refuse(*why);
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(args.timeout_seconds * 1000)));
    auto outcome = mirl::ring_result(args.target, args.from, *body, timeout);
    if (!outcome) return fail(outcome.error());
    using common::RingStatus;
    const int status = outcome->status == RingStatus::NoPerch        ? no_perch
                       : outcome->status == RingStatus::EmptyMessage ? empty_message
                       : outcome->status == RingStatus::Sent         ? no_answer
                                                                     : ok;
    if (args.json) return json_report(*outcome, status);
    const std::string target = shown(outcome->target);
    switch (outcome->status) {
        case RingStatus::SentAndReplied: return {ok, shown_text(outcome->reply.value_or("")) + "\n", ""};
        case RingStatus::Queued: return {ok, "queued for " + target + "; no answer waited for\n", ""};
        case RingStatus::Sent: return {status, "", "mirl: sent to " + target + "; no answer in time\n"};
        case RingStatus::NoPerch: return {status, "", "mirl: no perch named " + target + "\n"};
        case RingStatus::EmptyMessage: break;
    }
    return {status, "", "mirl: the message is empty; nothing sent\n"};
}

// One logged message as a line of text: its local time, who to whom, and the text on the same
// line, with line feeds and every other control character shown as '?'. A message that waited
// in a spool is logged when queued and again when drained into the inbox; a mark tells the
// two lines apart.
std::string log_text(const mirl::LogEntry& entry) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(entry.time);
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &parts);
    std::string line = std::string(clock) + "  " + (entry.from.empty() ? "(no sender)" : shown(entry.from)) +
                       " \u2192 " + shown(entry.to) + "  " + shown(entry.text);
    if (entry.text_bytes) line += " [cut; " + std::to_string(*entry.text_bytes) + " bytes in all]";
    if (entry.event == "queued") line += "  (queued)";
    if (entry.event == "drained") line += "  (delivered from the queue)";
    if (entry.event == "shown") line += "  (shown)";
    return line;
}

// DURATION for --since: a whole number and s, m, h or d.
std::string check_duration(const std::string& text) {
    return mirl::parse_duration(text) ? "" : "DURATION must be a whole number followed by s, m, h or d";
}

// Prints each line as it is read: a followed log has no end to wait for, and a long one need
// not be held.
Report run_log(const Args& args) {
    mirl::LogQuery query{.ids = args.ids, .since = std::nullopt};
    if (const auto back = mirl::parse_duration(args.since)) {
        const auto now = common::wall_now();
        const bool before_epoch = *back >= std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
        query.since = before_epoch ? std::chrono::system_clock::time_point{} : now - *back;
    }
    const auto show = [&args](const mirl::LogEntry& entry) {
        std::cout << (args.json ? entry.line : log_text(entry)) << "\n";
        if (args.follow) std::cout.flush();
        return !std::cout.fail();
    };
    const auto notice = [](std::string_view line) { std::cerr << "mirl: " << shown(line) << std::endl; };
    auto done = args.follow ? mirl::follow_log(query, show, STDOUT_FILENO, notice)
                            : mirl::read_log(query, show, notice);
    if (!done) return fail(done.error());
    return {ok, "", ""};
}

struct Command {
    const char* name;
    const char* help;
    void (*options)(CLI::App&, Args&);
    Report (*run)(const Args&);
    bool json = true;  // takes --json: its outcome can be printed as JSON
};

const Command commands[] = {
    {"send", "Send a message to a perch, directly or through its spool",
     [](CLI::App& sub, Args& args) {
         sub.add_option("--from", args.from, "Sender id")->envname("MIRL");
         sub.add_option("TARGET", args.target, "Id of the receiving perch")->required();
         sub.add_option("MESSAGE", args.words, "Message words, joined by spaces; - reads standard input")
             ->required();
     },
     run_send},
    {"list", "List perches with their state, queued messages and inbox messages",
     [](CLI::App& sub, Args& args) {
         sub.add_flag("--online", args.online, "Only perches that are online");
         sub.add_flag("--live", args.live, "Only live agents");
         sub.add_flag("--psyche", args.psyche, "Include psyche perches");
     },
     run_list},
    {"stop", "Stop one agent, or all of them, and tidy their perches",
     [](CLI::App& sub, Args& args) {
         sub.add_flag("--all", args.all, "Stop every agent");
         sub.add_option("ID", args.id, "Id of the agent to stop");
     },
     run_stop},
    {"doctor", "Run the health checks",
     [](CLI::App& sub, Args& args) { sub.add_flag("--fix", args.fix, "Repair what the checks find"); },
     run_doctor},
    {"init", "Create the home and the directories it needs",
     [](CLI::App&, Args&) {},
     run_init},
    {"inbox", "Print the messages in a perch's inbox, oldest first, and remove them",
     [](CLI::App& sub, Args& args) {
         sub.add_flag("--peek", args.peek, "Leave the messages in the inbox");
         sub.add_option("--wait", args.wait_seconds, "Wait up to SECONDS for a first message")
             ->type_name("SECONDS")
             ->check(CLI::Validator(check_wait_seconds, ""));
         sub.add_option("ID", args.id, "Id of the perch (default $MIRL)")->envname("MIRL")->required();
     },
     run_inbox},
    {"run", "Run COMMAND as the agent ID: receive its messages into its inbox until it ends",
     [](CLI::App& sub, Args& args) {
         sub.add_option("--state", args.state, "State word written to info.json (default listener)")
             ->check(CLI::IsMember(std::vector<std::string>(common::perch_state_words.begin(),
                                                     common::perch_state_words.end())));
         sub.add_option("--restart", args.restart, "on-failure: start COMMAND again when it fails")
             ->check(CLI::IsMember({"on-failure"}));
         sub.add_option("ID", args.agent_id, "Id of the agent's perch")->required();
         sub.add_option("COMMAND", args.command, "The command and its arguments, after --")->required();
     },
     run_run, false},
    {"mcp", "Serve the messaging tools to a Model Context Protocol client on standard input and output",
     [](CLI::App& sub, Args& args) {
         sub.add_option("--as", args.as_id, "Id of the agent the tools act as (default $MIRL)")->envname("MIRL");
     },
     run_mcp, false},
    {"hook", "Client hooks: install or uninstall them (CLIENT: claude, the default, codex or gemini), or run one (EVENT)",
     [](CLI::App& sub, Args& args) {
         sub.add_flag("--project", args.project, "The project's settings (./.claude) instead of the user's");
         sub.add_flag("--dry-run", args.dry_run, "Print the settings instead of writing them");
         sub.add_option("--client", args.hook_client, "The client an EVENT's hook runs for (default claude)")
             ->check(CLI::IsMember({"claude", "codex", "gemini"}));
         sub.add_option("ACTION", args.hook_action,
                        "install, uninstall, or the event: session-start, prompt, stop, wait, session-end")
             ->required()
             ->check(CLI::IsMember({"install", "uninstall", "session-start", "prompt", "stop", "wait", "session-end"}));
         sub.add_option("CLIENT", args.install_client, "The client to install for: claude (default), codex or gemini")
             ->check(CLI::IsMember({"claude", "codex", "gemini"}));
     },
     run_hook, false},
    {"ring", "Send a message to a perch and wait for the answer",
     [](CLI::App& sub, Args& args) {
         sub.add_option("--from", args.from, "Sender id")->envname("MIRL");
         sub.add_option("--timeout", args.timeout_seconds, "Wait up to SECONDS for the answer (default 60)")
             ->type_name("SECONDS")
             ->check(CLI::Validator(check_wait_seconds, ""));
         sub.add_option("TARGET", args.target, "Id of the receiving perch")->required();
         sub.add_option("MESSAGE", args.words, "Message words, joined by spaces; - reads standard input")
             ->required();
     },
     run_ring},
    {"log", "Print the conversation log: every message delivered, queued or drained, oldest first",
     [](CLI::App& sub, Args& args) {
         sub.add_flag("--json", args.json, "Print the log's JSON lines as they are stored");
         sub.add_flag("--follow", args.follow, "Keep printing messages as they are logged");
         sub.add_option("--since", args.since, "Only messages of the last DURATION (30s, 10m, 2h, 1d)")
             ->type_name("DURATION")
             ->check(CLI::Validator(check_duration, ""));
         sub.add_option("ID", args.ids, "Only messages from or to these ids");
     },
     run_log, false},
    {"whoami", "Print the id of the agent this runs in (MIRL) and whether it is live",
     [](CLI::App&, Args&) {},
     run_whoami},
};

// The command the first argument names, if any: only its options need building.
const Command* named_command(int argc, char** argv) {
    if (argc < 2) return nullptr;
    for (const Command& command : commands)
        if (std::string_view(argv[1]) == command.name) return &command;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    // Hooks and scripts ask for the version on their own, and building the whole parser would
    // cost more than everything else this answer needs.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::fputs(kVersionLine, stdout);
        return std::fflush(stdout) == 0 ? ok : failure;
    }

    // The prompt and stop hooks run at every turn of every session: their event word alone
    // picks them, before any parser is built.
    if (argc == 3 && std::string_view(argv[1]) == "hook") {
        if (const auto event = integrations::parse_hook_event(argv[2])) return integrations::run_hook(*event);
    }
    if (argc == 5 && std::string_view(argv[1]) == "hook" && std::string_view(argv[2]) == "--client" &&
        std::string_view(argv[3]) == "gemini") {
        if (const auto event = integrations::parse_gemini_event(argv[4])) return integrations::run_gemini_hook(*event);
    }
    if (argc == 5 && std::string_view(argv[1]) == "hook" && std::string_view(argv[2]) == "--client" &&
        std::string_view(argv[3]) == "codex") {
        if (const auto event = integrations::parse_codex_hook_event(argv[4])) return integrations::run_codex_hook(*event);
    }

    // A command the model of a Codex session runs: its session (thread) names the agent. The
    // shell may have inherited MIRL from Codex's shared app-server, started by another agent.
    if (const char* thread = std::getenv("CODEX_THREAD_ID"); thread != nullptr && *thread != '\0') {
        if (const auto agent = integrations::agent_of_codex_thread(thread)) ::setenv("MIRL", agent->c_str(), 1);
    }

    Args args;
    args.colour = ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;

    CLI::App app{"mirl: messages and supervision for local coding agents", "mirl"};
    app.set_version_flag("--version", std::string(kVersionLine, std::strlen(kVersionLine) - 1));
    app.require_subcommand(1);
    const Command* named = named_command(argc, argv);
    const Command* chosen = nullptr;
    for (const Command& command : commands) {
        CLI::App* sub = app.add_subcommand(command.name, command.help);
        // Options of a command that was not asked for can never be parsed, and the top-level
        // help lists commands without their options.
        if (named == nullptr || named == &command) {
            if (command.json) sub->add_flag("--json", args.json, "Print the outcome as one line of JSON");
            command.options(*sub, args);
        }
        sub->callback([&chosen, &command] { chosen = &command; });
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help or --version, on standard output
    } catch (const CLI::ParseError& e) {
        // CLI11 reports a missing subcommand before an unknown word; the word says more.
        std::vector<std::string> extra = app.remaining();
        std::string why = app.get_subcommands().empty() && !extra.empty()
                              ? "unknown command: " + shown(extra.front())
                              : e.what();
        std::cerr << "mirl: " << why << "\n\n" << app.help();
        return usage;
    }

    if (chosen == nullptr) return usage;
    Report report = chosen->run(args);
    std::cout << report.out << std::flush;
    std::cerr << report.err << std::flush;
    return report.status;
}
