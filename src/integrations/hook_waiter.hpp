#pragma once
// The waiter of `mirl hook wait`: an asynchronous Claude Code hook that wakes an idle session
// by exiting 2 when messages wait that no other hook is showing. It carries no text, only who
// wrote; the prompt hook of the turn it starts shows the messages.

#include <filesystem>
#include <string>

namespace integrations {

// Waits (at most kWaiterLimit) for messages in the perch `perch` of agent `id` and returns 2
// to wake the session, or 0 when it is ended, superseded, the session's process or the
// wrapper goes, or nothing came in time.
int run_waiter(const std::string& id, const std::filesystem::path& perch);

// Ends whichever waiter holds the perch: it finds its token replaced and exits 0.
void end_waiter(const std::filesystem::path& perch);

}  // namespace integrations
