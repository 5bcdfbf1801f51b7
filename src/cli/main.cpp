// The mirl command line: the table of commands and their options, parsed with CLI11. The
// chosen command (cli/commands) builds a Report, which main writes and whose exit status it
// returns; hooks and the MCP server write what their host reads themselves, and `inbox`
// prints each message as it goes, because reading acknowledges it.

// First: it stands in for the <iostream> that CLI11 includes.
#include "cli/streams.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/render.hpp"
#include "common/info.hpp"
#include "common/mirlery.hpp"
#include "integrations/codex_hooks.hpp"
#include "integrations/codex_session.hpp"
#include "integrations/gemini_hooks.hpp"
#include "integrations/hook.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/streams.hpp"

namespace {

using namespace cli;

constexpr const char* kVersionLine = "mirl " MIRL_VERSION " (commit " MIRL_COMMIT ")\n";

// What `hook` takes for its ACTION: install, uninstall or an event's word.
std::vector<std::string> hook_actions() {
    std::vector<std::string> actions{"install", "uninstall"};
    for (const integrations::HookEventWord& known : integrations::kHookEventWords) actions.emplace_back(known.word);
    return actions;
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
    {"forget", "Remove the perch of a stopped agent that holds no message, so that list no longer shows it",
     [](CLI::App& sub, Args& args) { sub.add_option("ID", args.id, "Id of the perch to remove")->required(); },
     run_forget},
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
         sub.add_flag("--wake", args.wake, "With install gemini: also let an idle session wake by itself (see README)");
         sub.add_option("--client", args.hook_client, "The client an EVENT's hook runs for (default claude)")
             ->check(CLI::IsMember({"claude", "codex", "gemini"}));
         sub.add_option("ACTION", args.hook_action,
                        "install, uninstall, or the event: session-start, prompt, stop, wait, session-end")
             ->required()
             ->check(CLI::IsMember(hook_actions()));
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
    {"wait", "Wait until a message is in the agent's inbox and say so, without its text (Gemini CLI's wake)",
     [](CLI::App& sub, Args& args) {
         sub.add_option("ID", args.id, "Id of the agent (default $MIRL)")->envname("MIRL")->required();
     },
     run_wait, false},
    {"up", "Start the agents of the team file (mirl-team.toml) in tmux, wait until they are ready and send their tasks",
     [](CLI::App& sub, Args& args) {
         sub.add_option("--file", args.team_file, "The team file (default ./mirl-team.toml)");
         sub.add_flag("--install-hooks", args.install_hooks, "Install the hooks of the team's clients first");
         sub.add_option("--timeout", args.timeout_seconds, "Wait up to SECONDS for each agent to be ready (default 60)")
             ->type_name("SECONDS")
             ->check(CLI::Validator(check_wait_seconds, ""));
         sub.add_option("--agent", args.add_agent, "Add one agent ID to the running team (with --run)");
         sub.add_option("--run", args.add_run, "With --agent: the command it runs");
         sub.add_option("--task", args.add_task, "With --agent: its first task");
         sub.add_flag("--worktree", args.add_worktree, "With --agent: a worktree of its own");
         sub.add_option("ID", args.ids, "Only these agents of the file");
     },
     run_up, false},
    {"down", "Stop the team's agents and close their windows; their messages and worktrees stay",
     [](CLI::App& sub, Args& args) {
         sub.add_option("--file", args.team_file, "The team file (default ./mirl-team.toml)");
         sub.add_flag("--prune-worktrees", args.prune_worktrees, "Remove the agents' worktrees that hold no change");
         sub.add_option("ID", args.ids, "Only these agents");
     },
     run_down, false},
    {"attach", "Show an agent's tmux window",
     [](CLI::App& sub, Args& args) {
         sub.add_option("--file", args.team_file, "The team file (default ./mirl-team.toml)");
         sub.add_option("ID", args.id, "Id of the agent")->required();
     },
     run_attach, false},
    {"top", "A live view of the team (or of every perch): online, busy or idle, messages waiting, the last in and out",
     [](CLI::App& sub, Args& args) {
         sub.add_option("--file", args.team_file, "The team file (default ./mirl-team.toml, when there is one)");
         sub.add_flag("--once", args.once, "Print the table once and end");
     },
     run_top, false},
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
    // Hooks read and write JSON as bytes: no system may translate line ends in between.
    platform::prepare_streams();
    // The words as UTF-8 on every system; the rest of main reads them through argc and argv.
    std::vector<std::string> words = platform::program_words(argc, argv);
    std::vector<char*> word_pointers;
    for (std::string& word : words) word_pointers.push_back(word.data());
    word_pointers.push_back(nullptr);
    argc = static_cast<int>(words.size());
    argv = word_pointers.data();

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

    // Everything from here on may print through the standard streams, CLI11's help and errors
    // included.
    set_up_streams();

    // A command the model of a Codex session runs: its session (thread) names the agent. The
    // shell may have inherited MIRL from Codex's shared app-server, started by another agent.
    if (const char* thread = std::getenv("CODEX_THREAD_ID"); thread != nullptr && *thread != '\0') {
        if (const auto agent = integrations::agent_of_codex_thread(thread)) {
            platform::set_variable("MIRL", *agent);
        } else if (std::getenv("MIRL") != nullptr && integrations::in_codex_daemon()) {
            // A session of no agent (or of one that has stopped) must not act as the agent whose
            // session happened to start the daemon.
            platform::remove_variable("MIRL");
            platform::remove_variable("LIVE");
        }
    }

    Args args;
    args.colour = platform::is_terminal(platform::Stream::Output) && std::getenv("NO_COLOR") == nullptr;

    CLI::App app{"mirl: messages and supervision for local coding agents", "mirl"};
    app.set_version_flag("--version", std::string(kVersionLine, std::strlen(kVersionLine) - 1));
    app.require_subcommand(1);
    const Command* named = named_command(argc, argv);
    const Command* chosen = nullptr;
    for (const Command& command : commands) {
        // A command that was not asked for can never be parsed, and the parser of each costs
        // more than a send's own work: only the top-level help and errors need them all,
        // without their options.
        if (named != nullptr && named != &command) continue;
        CLI::App* sub = app.add_subcommand(command.name, command.help);
        if (named == &command) {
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
