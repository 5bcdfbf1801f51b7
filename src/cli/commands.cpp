#include "cli/streams.hpp"  // first: see there

#include "cli/commands.hpp"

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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/render.hpp"
#include "integrations/hook.hpp"
#include "integrations/hook_install.hpp"
#include "mirl/inbox.hpp"
#include "mirl/init.hpp"
#include "integrations/mcp_server.hpp"
#include "wrapper/run.hpp"
#include "common/clock.hpp"
#include "platform/environment.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "common/info.hpp"
#include "common/json.hpp"
#include "common/mirlery.hpp"
#include "common/outcomes.hpp"
#include "common/text.hpp"
#include "integrations/gemini_hooks.hpp"
#include "integrations/gemini_install.hpp"
#include "integrations/gemini_wake.hpp"
#include "integrations/codex_hooks.hpp"
#include "integrations/codex_install.hpp"
#include "integrations/codex_session.hpp"
#include "integrations/codex_waker.hpp"
#include "mirl/doctor.hpp"
#include "mirl/forget.hpp"
#include "mirl/list.hpp"
#include "mirl/log.hpp"
#include "mirl/ring.hpp"
#include "mirl/send.hpp"
#include "mirl/stop.hpp"
#include "mirl/wait.hpp"
#include "mirl/whoami.hpp"

namespace cli {

namespace {

Report fail(const std::string& message) { return {failure, "", "mirl: " + message + "\n"}; }

// Input refused before anything is stored, sent or removed, so that a caller may correct it
// and run the command again without doing anything twice.
Report refuse(const std::string& message) { return {usage, "", "mirl: " + message + "\n"}; }

// A text outcome: on standard output when all went well, else as the error.
Report text_report(int status, const std::string& text) {
    if (status == ok) return {ok, text + "\n", ""};
    return {status, "", "mirl: " + text + "\n"};
}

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

// The most a message read from standard input may hold, the size of the largest record a
// listener takes: the input may be an endless stream.
constexpr std::size_t kMaxInputBytes = 64 * 1024 * 1024;

// The message of send and ring: the words joined by spaces, or standard input for "-". Input
// over kMaxInputBytes is refused, before anything is sent or stored.
std::expected<std::string, Report> message_body(const Args& args) {
    std::string body;
    if (args.words.size() == 1 && args.words[0] == "-") {
        constexpr std::size_t piece = 64 * 1024;
        while (body.size() <= kMaxInputBytes) {
            const std::size_t had = body.size();
            body.resize(had + piece);
            std::cin.read(body.data() + had, piece);
            body.resize(had + static_cast<std::size_t>(std::cin.gcount()));
            if (!std::cin) break;
        }
        if (std::cin.bad()) return std::unexpected(fail("cannot read the message from standard input"));
        if (body.size() > kMaxInputBytes) {
            return std::unexpected(refuse("the message on standard input is longer than 64 MiB"));
        }
        return body;
    }
    for (std::size_t i = 0; i < args.words.size(); ++i) body += (i > 0 ? " " : "") + args.words[i];
    return body;
}

// Why send or ring must refuse its input before doing anything, or nullopt.
std::optional<std::string> refused_message(const Args& args, std::string_view body) {
    if (auto refusal = mirl::message_refusal(args.from, body)) return refusal;
    return unwritable_id(args, "the target", args.target);
}

}  // namespace

Report run_send(const Args& args) {
    const auto read = message_body(args);
    if (!read) return read.error();
    const std::string& body = *read;
    if (const auto why = refused_message(args, body)) return refuse(*why);
    auto outcome = mirl::send_result(args.target, args.from, body);
    if (!outcome) return fail(outcome.error());
    int status = outcome->status == common::SendStatus::NoPerch        ? no_perch
                 : outcome->status == common::SendStatus::EmptyMessage ? empty_message
                                                                       : ok;
    if (args.json) return json_report(*outcome, status);
    return text_report(status, send_text(*outcome));
}

Report run_list(const Args& args) {
    if (args.json) {
        auto outcome = mirl::list_result(args.online, args.live, args.psyche);
        if (!outcome) return fail(outcome.error());
        return json_report(*outcome, ok);
    }
    auto listed = mirl::list_with_inbox(args.online, args.live, args.psyche);
    if (!listed) return fail(listed.error());

    return {ok, list_text(*listed, args.colour), ""};
}

Report run_stop(const Args& args) {
    if (args.id && !args.all) {
        if (const auto why = unwritable_id(args, "the id", *args.id)) return refuse(*why);
    }
    auto outcome = mirl::stop_result(args.id, args.all);
    if (!outcome) return fail(outcome.error());
    if (args.json) return json_report(*outcome, ok);
    return {ok, stop_text(*outcome), ""};
}

Report run_forget(const Args& args) {
    if (const auto why = unwritable_id(args, "the id", *args.id)) return refuse(*why);
    auto outcome = mirl::forget_result(*args.id);
    if (!outcome) return fail(shown(outcome.error()));
    using common::ForgetStatus;
    const int status = outcome->status == ForgetStatus::Forgotten ? ok
                       : outcome->status == ForgetStatus::NoPerch ? no_perch
                                                                   : kept;
    if (args.json) return json_report(*outcome, status);
    return text_report(status, forget_text(*outcome));
}

Report run_doctor(const Args& args) {
    common::DoctorOutcome outcome = mirl::doctor_result(args.fix);
    int status = outcome.fail_count > 0 ? failure : ok;
    if (args.json) return json_report(outcome, status);

    return {status, doctor_text(outcome, args.colour), ""};
}

Report run_init(const Args& args) {
    auto home = mirl::init_home();
    if (!home) return fail(home.error());
    if (args.json) {
        const nlohmann::ordered_json object = {{"home", common::lossy_utf8(home->string())}};
        return {ok, common::compact_json(object) + "\n", ""};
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
    // A carriage return that ends a piece waits for the next: before a line feed it is half of
    // a Windows line end, shown as one.
    bool held_return = false;
    mirl::ShowPieces show{
        .begin = [&args, &file](const inbox::InboxMessage& head) {
            file = head.file;
            if (args.json) {
                std::cout << inbox::json_line_begin(head.from);
            } else {
                std::cout << inbox_header(head.from, args.colour) << "\n";
            }
            return !std::cout.fail();
        },
        .text = [&args, &held_return](std::string_view piece) {
            if (args.json) {
                std::cout << inbox::json_string_piece(piece);
                return !std::cout.fail();
            }
            std::string joined;
            if (held_return) {
                joined = "\r";
                joined += piece;
                piece = joined;
            }
            held_return = piece.ends_with('\r');
            if (held_return) piece.remove_suffix(1);
            std::cout << shown_text(piece);
            return !std::cout.fail();
        },
        .end = [&args, &file, &held_return] {
            if (held_return) std::cout << shown_text("\r");
            held_return = false;
            if (args.json) std::cout << inbox::json_line_end(file);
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
    // With the wake installed, a new interactive Gemini session gets a first turn that starts
    // its `mirl wait`, so that it listens with nobody typing.
    if (integrations::is_interactive_gemini(args.command) && integrations::gemini_wake_installed()) {
        options.command = integrations::with_gemini_first_turn(args.command);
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
    platform::ignore_broken_pipe();
    // Codex names its session (thread) in every call; one server of its shared app-server may
    // serve several agents' sessions.
    const auto agent_of_session = [](std::string_view thread) {
        const auto agent = integrations::codex_agent(thread);
        return agent ? agent->first : std::string();
    };
    // Under Codex's shared daemon MIRL is whichever agent's session started the daemon, maybe
    // one that has stopped since: only a call's thread names the agent there.
    std::string as_id = args.as_id;
    const char* inherited = std::getenv("MIRL");
    if (inherited != nullptr && as_id == inherited && integrations::in_codex_daemon()) as_id.clear();
    auto served = integrations::serve_mcp({.agent_id = as_id, .version = MIRL_VERSION, .agent_of_session = agent_of_session});
    if (!served) return fail(served.error());
    return {ok, "", ""};
}

namespace {

// Codex's config.toml, naming this mirl by its absolute path.
Report run_codex_install(const Args& args) {
    if (args.project) return refuse("--project is for Claude Code; Codex reads its hooks from $CODEX_HOME/config.toml");
    if (args.dry_run && args.hook_action == "uninstall") return refuse("--dry-run goes with install");
    const auto found = platform::self_executable();
    if (!found) return fail(platform::errno_text("cannot find this mirl's own path", found.error().code));
    const std::filesystem::path& self = *found;
    auto report = integrations::install_codex(
        {.uninstall = args.hook_action == "uninstall", .dry_run = args.dry_run, .mirl_path = self.string()});
    if (!report) return fail(shown(report.error()));
    return {ok, shown_text(*report), ""};
}

}  // namespace

// `hook EVENT` writes its own output, flushed before it acknowledges what it showed; install
// and uninstall name this mirl by its absolute path in the user's settings (the project's
// files name `mirl` on PATH).
Report run_hook(const Args& args) {
    const bool installing = args.hook_action == "install" || args.hook_action == "uninstall";
    if (!installing) {
        if (args.project || args.dry_run || args.wake) {
            return refuse("--project, --dry-run and --wake go with install and uninstall");
        }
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
    if (args.wake && (args.install_client != "gemini" || args.hook_action != "install")) {
        return refuse("--wake goes with `hook install gemini`");
    }
    if (platform::kWindows && (args.install_client == "codex" || args.install_client == "gemini"))
        return refuse(args.install_client + " on Windows is not supported yet: nothing was changed");
    if (args.install_client == "codex") return run_codex_install(args);
    if (args.dry_run && args.hook_action == "uninstall") return refuse("--dry-run goes with install");
    const auto found = platform::self_executable();
    if (!found) return fail(platform::errno_text("cannot find this mirl's own path", found.error().code));
    const std::filesystem::path& self = *found;
    std::expected<std::string, std::string> report;
    if (args.install_client == "gemini") {
        // Gemini CLI asks before it applies a project's policies: the user's settings only.
        if (args.project) return refuse("--project goes with claude; Gemini CLI is set up in ~/.gemini");
        report = integrations::install_gemini({.uninstall = args.hook_action == "uninstall",
                                               .dry_run = args.dry_run,
                                               .mirl_path = self.string(),
                                               .wake = args.wake});
    } else {
        // Claude Code on Windows runs hooks through Git Bash, to which a backslash escapes.
        report = integrations::install_hooks({.uninstall = args.hook_action == "uninstall",
                                       .project = args.project,
                                       .dry_run = args.dry_run,
                                       .mirl_path = common::generic_utf8(self)});
    }
    if (!report) return fail(shown(report.error()));
    return {ok, shown_text(*report), ""};
}

// Every ending is a success but a failure to wait: the client hands the line to its model,
// which then knows whether to start the wait again.
Report run_wait(const Args& args) {
    auto end = mirl::wait_result(*args.id);
    if (!end) return fail(shown(end.error()));
    return {ok, wait_text(*end), ""};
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
    if (!body) return body.error();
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
    return text_report(status, ring_text(*outcome));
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
        // Lines written before their controls were escaped are escaped as they are printed.
        std::cout << (args.json ? common::json_escape_controls(entry.line) : log_text(entry)) << "\n";
        if (args.follow) std::cout.flush();
        return !std::cout.fail();
    };
    // After the lines shown so far, so that a notice stands where its line would have.
    const auto notice = [](std::string_view line) {
        std::cout.flush();
        std::cerr << "mirl: " << shown(line) << std::endl;
    };
    auto done = args.follow ? mirl::follow_log(query, show, platform::Stream::Output, notice)
                            : mirl::read_log(query, show, notice);
    if (!done) return fail(done.error());
    return {ok, "", ""};
}

}  // namespace cli
