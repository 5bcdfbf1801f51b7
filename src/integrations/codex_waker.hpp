#pragma once
// The wrapper's side of an interactive Codex session (`mirl run ID -- codex`): it finds the
// session's thread and records it for the perch, then wakes the session when messages arrive
// while it sits idle at its prompt.
//
// The thread: interactive sessions run in a shared app-server daemon, and nothing there tells
// which session a new thread belongs to. Wrappers that start Codex take a lock in turn, and
// the one holding it owns the first thread file that appears under
// $CODEX_HOME/thread-writer-locks/ after its start (bounded; a session started meanwhile
// outside any wrapper could be taken for it).
//
// The wake: `codex queue --thread THREAD --message NOTICE` makes an idle session run a turn,
// whose prompt hook shows the messages. The notice carries no message text, so nothing is
// shown twice if the session is gone and Codex keeps the notice for a later resume. A session
// whose turn runs (`codex-busy` in the perch) is not woken: its stop hook shows what arrived.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/companion.hpp"

namespace integrations {

// Whether `command` starts Codex's interactive session (the program is named codex and its
// first word is no subcommand that runs without one).
bool is_interactive_codex(const std::vector<std::string>& command);

// The wrapper's companion for the agent `id` whose command is `command`.
std::unique_ptr<common::Companion> make_codex_waker(const std::string& id, const std::vector<std::string>& command);

// The text a wake sends as the session's prompt: no message text, only that messages wait.
std::string codex_wake_notice(const std::string& id);

}  // namespace integrations
