#pragma once
// Which agent a Codex thread belongs to, and whether its turn runs.
//
// Interactive Codex sessions of one user share an app-server daemon that runs their hooks and
// MCP servers with the environment of whichever session started it, so MIRL there may name
// another agent. What belongs to the session is its thread id (the hooks' `session_id`, the
// MCP calls' `_meta.threadId`): a perch records the thread of its session in `codex-thread`,
// written by the wrapper that saw the thread appear, or by the first hook of a session that
// runs its hooks itself (`codex exec`, where MIRL is the session's own).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace integrations {

// A thread id as Codex writes it: letters, digits and '-', at most 64 characters.
bool is_codex_thread_id(std::string_view thread);

// The agent whose perch records `thread`, if any.
std::optional<std::string> agent_of_codex_thread(std::string_view thread);

// Records `thread` as the session of the perch at `perch`. REQUIRES: is_codex_thread_id.
std::expected<void, std::string> record_codex_thread(const std::filesystem::path& perch, std::string_view thread);
// The thread the perch records, or "".
std::string recorded_codex_thread(const std::filesystem::path& perch);

// True when this process was started by Codex's shared app-server daemon (a parent or
// grandparent runs `codex app-server`), whose environment may be another session's.
bool in_codex_daemon();

// Whether `command` starts Codex's interactive session (the program is named codex and its
// first word is no subcommand that runs without one).
bool is_interactive_codex(const std::vector<std::string>& command);

// True when this hook runs for a session a person watches: under the shared daemon, or under
// an interactive codex that runs its hooks itself (a `-c` override does that). Such a session
// is under `mirl run`'s waker, which starts the turn that shows what arrived.
bool in_interactive_codex();

// The agent a hook or tool call of `thread` acts for: the perch that records the thread; else,
// outside the shared daemon, the perch MIRL names (recorded then for the thread). nullopt: no
// agent, the session is left alone.
std::optional<std::pair<std::string, std::filesystem::path>> codex_agent(std::string_view thread);

// `<perch>/codex-busy` exists while a turn of the session runs: the prompt hook makes it and
// a stop that lets the turn end removes it. The wrapper wakes only a session that is idle.
inline constexpr const char* kCodexBusyFile = "codex-busy";
// How the waker's prompt begins: the person's line of what waits.
inline constexpr std::string_view kCodexWakePrefix = "mirl: ";
inline constexpr const char* kCodexThreadFile = "codex-thread";
void mark_codex_busy(const std::filesystem::path& perch, bool busy);

}  // namespace integrations
