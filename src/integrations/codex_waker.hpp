#pragma once
// The wrapper's side of an interactive Codex session (`mirl run ID -- codex`): it finds the
// session's thread and records it for the perch, then wakes the session when messages arrive
// while it sits idle at its prompt.
//
// The thread: interactive sessions run in a shared app-server daemon, and nothing there tells
// which session a new thread belongs to. Wrappers that start Codex in one Codex home, whatever
// their mirl home, take a lock in the Codex home in turn, and the one holding it owns the first
// thread file that appears under $CODEX_HOME/thread-writer-locks/ after its start whose writer
// is its own command, or the home's daemon for a terminal interface (bounded; a session started
// meanwhile outside any wrapper could still be taken for it).
//
// The wake: `codex queue --thread THREAD --message LINE` makes an idle session run a turn,
// whose prompt hook shows the messages to the model. LINE is the person's line (how many, from
// whom) and carries no message text, so nothing is shown twice if the session is gone and Codex
// keeps it for a later resume. A session whose turn runs (`codex-busy` in the perch) is not
// woken: its stop hook ends the turn, and the wake follows.
//
// The end: the thread's record is removed, and the home's daemon, when a session of this agent
// started it and no session of the home is left, is asked to end.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/companion.hpp"
#include "integrations/codex_session.hpp"

namespace integrations {

// The wrapper's companion for the agent `id` whose command is `command`.
std::unique_ptr<common::Companion> make_codex_waker(const std::string& id, const std::vector<std::string>& command);

// True when every message waiting at the last wake (names of inbox files) still waits now: that
// wake showed nothing. False when there was no earlier wake.
bool wake_showed_nothing(const std::set<std::string>& waiting_at_wake, const std::set<std::string>& waiting_now);

// The text a wake sends as the session's prompt, the person's line of what waits in `perch`'s
// inbox (how many, from whom): no message text, so nothing is shown twice if Codex keeps it.
std::string codex_wake_notice(const std::string& id, const std::filesystem::path& perch);

}  // namespace integrations
