#pragma once
// The processes of a Codex home that a wrapper needs to tell apart: who holds a thread's
// writer lock, the app-server daemon (and its updater) that Codex's interactive sessions start
// and share, and whether any session of the home still runs. All is read from /proc and the
// daemon's own pid records; nothing here is signalled unless proven.

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/process.hpp"

namespace integrations {

// $CODEX_HOME, else ~/.codex, as this process sees it.
std::filesystem::path codex_home_dir();

// The process holding the flock on `file` (a thread's writer lock), if any.
std::optional<platform::Pid> flock_holder(const std::filesystem::path& file);

// True when `pid` is `ancestor` or descends from it (looking a few generations up).
bool descends_from(platform::Pid pid, platform::Pid ancestor);

// The daemon processes the pid records under `codex_home`/app-server-daemon name, each checked
// to be the very process its record was written for (its start time matches).
std::vector<platform::Pid> codex_daemons(const std::filesystem::path& codex_home);

// True when `pid` was started from a `mirl run` agent's environment (LIVE=1 and an agent id in
// MIRL), so that it was started for an agent and acts as one.
bool started_for_an_agent(platform::Pid pid);

// True when a Codex session of `codex_home` other than the daemons' own processes still runs
// (interactive or not, under mirl or not): the shared daemon still serves it.
bool codex_home_in_use(const std::filesystem::path& codex_home, const std::vector<platform::Pid>& daemons);

// Asks the daemons of `codex_home` to end when they were started for an agent and no session
// of the home is left; their `mirl mcp` children end with them. Returns the pids asked.
std::vector<platform::Pid> end_unused_codex_daemons(const std::filesystem::path& codex_home);

}  // namespace integrations
