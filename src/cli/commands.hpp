#pragma once
// The mirl commands: each parses nothing itself, calls one result function with the arguments
// CLI11 filled in, and returns what to print and the exit status. Only main writes, except for
// the commands that print as they go (inbox, log, run, mcp, hook).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mirl/ring.hpp"

namespace cli {

// kept: forget left the perch, which is online or holds messages.
enum Exit { ok = 0, failure = 1, usage = 2, no_perch = 3, empty_message = 4, no_answer = 5, kept = 6 };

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
    bool wake = false;  // hook install gemini --wake
    bool follow = false;
    std::string since;
    std::vector<std::string> ids;
    double timeout_seconds = std::chrono::duration<double>(mirl::kRingTimeout).count();
    // The team commands (up, down, attach, top).
    std::string team_file;  // --file; "" for mirl-team.toml here
    bool install_hooks = false;
    bool prune_worktrees = false;
    bool once = false;
    std::string add_agent;  // up --agent
    std::string add_run;
    std::string add_task;
    bool add_worktree = false;
};

struct Report {
    int status = ok;
    std::string out;
    std::string err;
};

Report run_send(const Args& args);
Report run_list(const Args& args);
Report run_stop(const Args& args);
Report run_forget(const Args& args);
Report run_doctor(const Args& args);
Report run_init(const Args& args);
Report run_inbox(const Args& args);
Report run_run(const Args& args);
Report run_mcp(const Args& args);
Report run_hook(const Args& args);
Report run_whoami(const Args& args);
Report run_ring(const Args& args);
Report run_log(const Args& args);
Report run_wait(const Args& args);
Report run_up(const Args& args);
Report run_down(const Args& args);
Report run_attach(const Args& args);
Report run_top(const Args& args);

// Why SECONDS for --wait or --timeout is refused, or "": a finite number from 0 to a billion.
std::string check_wait_seconds(const std::string& text);
// Why DURATION for --since is refused, or "".
std::string check_duration(const std::string& text);

}  // namespace cli
