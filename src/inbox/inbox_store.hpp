#pragma once
// The agent's inbox: one file `<NAME>.msg` per message in `<perch>/inbox/`, holding the framed
// text exactly as it travelled (`__REPLY_TO__:<from>\n<text>\n`, or `<text>\n`). Names sort in
// arrival order by plain byte comparison; a message counts as stored only once its file has
// been renamed into place and the directory flushed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.hpp"

namespace inbox {

// `<unix ns, 20 digits>-<wrapper pid, 10 digits>-<sequence, 10 digits>` for a record taken
// from a connection. The sequence is taken modulo 10^10.
std::string connection_message_name(std::uint64_t unix_ns, std::uint32_t wrapper_pid,
                                    std::uint64_t sequence);
// `<unix ns, 20 digits>-spool-<row id, 20 digits>` for a drained spool row, the time being
// that of the row's first drain: the spool keeps the name, so a drain repeated after a crash
// replaces its own file, and the message sorts where it entered the inbox.
std::string spool_message_name(std::uint64_t unix_ns, std::int64_t row_id);

// Writes one message durably into perch/inbox under `name` (without `.msg`), creating the
// inbox 0700 when missing. Neither the perch, the inbox nor the file is reached through a link.
// Its temporary `.<name>.tmp` is locked while written, as every temporary in the inbox is.
std::expected<void, std::string> store_message(const std::filesystem::path& perch,
                                               std::string_view name, std::string_view framed);

// Opens perch/inbox, creating it 0700 when missing; neither the perch nor the inbox is reached
// through a link.
std::expected<platform::Handle, std::string> open_inbox(const std::filesystem::path& perch);
// Writes one message into the open inbox `inbox` under `name` (without `.msg`) as store_message
// does, its content flushed before the rename, but not the inbox: the message is visible at
// once and stored once the inbox is flushed after (sync_directory, a GroupFlush), so that many
// messages share that flush.
std::expected<void, std::string> place_message(const platform::Handle& inbox, std::string_view name,
                                               std::string_view framed);

// Flushes a directory's entries; true when they are on disk.
bool sync_directory(const platform::Handle& dir);

// Flushes of inbox directories shared by the writers that need one at the same time. Each
// flush costs a disk round trip, so records renamed into an inbox while a flush of it is under
// way wait together for the next, which covers them all. Thread-safe.
class GroupFlush {
public:
    // Most records one flush covers; more wait for the flush after.
    static constexpr std::size_t kMaxGroup = 64;
    // What flushes one directory; sync_directory but in tests.
    using Sync = std::function<bool(const platform::Handle& dir)>;

    explicit GroupFlush(Sync sync = sync_directory) : sync_(std::move(sync)) {}
    GroupFlush(const GroupFlush&) = delete;
    GroupFlush& operator=(const GroupFlush&) = delete;

    // Returns once a flush of the directory `dir` that began after this call has ended: true
    // when it succeeded, so that every rename into it done before the call is on disk. The
    // caller waits for the flush under way, if any, then the one that covers it, and one more
    // for every kMaxGroup callers ahead of it.
    bool flush(const platform::Handle& dir);
    // How many callers wait for a flush to begin.
    std::size_t waiting() const;

private:
    struct Waiter {
        const platform::Handle* dir;
        std::uint64_t device;
        std::uint64_t inode;
        bool done = false;     // guarded by mutex_
        bool flushed = false;  // guarded by mutex_
    };
    // Flushes the oldest waiters' directories, once each, and hands each waiter its outcome.
    // REQUIRES: `lock` holds mutex_ and no other caller leads.
    void lead(std::unique_lock<std::mutex>& lock);

    Sync sync_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;   // a group's flush ended
    std::vector<Waiter*> pending_;    // guarded by mutex_; each lives on its caller's stack
    bool leading_ = false;            // guarded by mutex_
};

// Every temporary file in an inbox is named `.<...>.tmp`, and its writer holds an exclusive
// lock on it from its creation until it is renamed or removed. A temporary is abandoned when its
// writer is gone: a regular file whose lock can be taken and that is older than `older_than`
// (a writer may not have locked its file yet in the instant after creating it). Links and
// anything else at such a name are left alone; a perch without an inbox has none.

// Removes the perch's abandoned temporaries; returns how many were removed.
std::expected<std::size_t, std::string> remove_abandoned_temporaries(
    const std::filesystem::path& perch, std::chrono::seconds older_than = std::chrono::seconds(5));
// How many abandoned temporaries the perch holds, removing nothing.
std::expected<std::size_t, std::string> count_abandoned_temporaries(
    const std::filesystem::path& perch, std::chrono::seconds older_than = std::chrono::seconds(5));

}  // namespace inbox
