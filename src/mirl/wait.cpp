#include "mirl/wait.hpp"

// The lock is the floor's record lock: it goes with the wait's handle, so it is freed however
// the wait ends, and another process can ask whether it is held without taking it: a look that
// took the lock even for a moment could turn a starting wait away.
//
// The session is watched through handles on the ends of its processes, so the wait needs no
// timer but its overall limit.

#include <climits>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/error.hpp"
#include "platform/handle.hpp"
#include "common/info.hpp"
#include "common/mirlery.hpp"
#include "platform/files.hpp"
#include "platform/lock.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "common/text.hpp"
#include "mirl/inbox.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = ".wait.lock";

// A descriptor readable once the process ends, or none for no process (or one that has gone).
platform::Handle watch_process(std::optional<std::uint32_t> pid) {
    if (!pid || *pid <= 1 || *pid > static_cast<std::uint32_t>(INT_MAX)) return {};
    return platform::end_of(*pid);
}

std::expected<fs::path, std::string> agent_perch(std::string_view id) {
    if (!common::is_agent_id(id)) return std::unexpected("not an agent's id: " + common::printable(id));
    auto perch = common::perch_dir(id);
    if (!perch) return std::unexpected(perch.error());
    if (!*perch) return std::unexpected("no perch named " + common::printable(id));
    return std::move(**perch);
}

}  // namespace

std::expected<WaitEnd, std::string> wait_result(std::string_view id, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto perch = agent_perch(id);
    if (!perch) return std::unexpected(perch.error());
    auto dir = platform::open_directory(*perch);
    if (!dir) return std::unexpected(dir.error());
    auto lock_file = platform::open_private_file(*dir, kLockName, platform::Access::ReadWrite);
    if (!lock_file) return std::unexpected(lock_file.error());
    const auto locked = platform::hold_record_lock(*lock_file);
    if (!locked) return std::unexpected(platform::errno_text("cannot lock " + (*perch / kLockName).string(), locked.error().code));
    if (!*locked) return WaitEnd::Listening;

    // The session: the process that started this wait (the client's shell), the agent's
    // command and its wrapper. One that is gone already ends the wait at once.
    std::vector<platform::Handle> session;
    session.push_back(watch_process(platform::parent_pid()));
    const auto info = common::read_info(*perch);
    if (info) {
        if (const auto* pid = std::get_if<std::uint32_t>(&info->pid)) session.push_back(watch_process(*pid));
        if (info->parent_pid) session.push_back(watch_process(info->parent_pid));
    }
    std::vector<const platform::Handle*> ended;
    for (const platform::Handle& process : session) {
        if (!process.valid()) return WaitEnd::Ended;
        ended.push_back(&process);
    }

    auto waited = wait_for_message(id, deadline, ended);
    if (!waited) return std::unexpected(waited.error());
    switch (*waited) {
        case MessageWait::Arrived: return WaitEnd::Arrived;
        case MessageWait::TimedOut: return WaitEnd::TimedOut;
        case MessageWait::Ended:
        case MessageWait::PerchGone: return WaitEnd::Ended;
    }
    return WaitEnd::Ended;
}

bool wait_listening(std::string_view id) {
    if (!common::is_agent_id(id)) return false;
    auto perch = common::perch_dir(id);
    if (!perch || !*perch) return false;
    const auto file = platform::open_regular(**perch / kLockName);
    if (!file) return false;
    const auto held = platform::record_lock_held_elsewhere(*file);
    return held && *held;
}

}  // namespace mirl
