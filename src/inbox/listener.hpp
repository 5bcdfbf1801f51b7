#pragma once
// The agent's receiving end: a TCP socket on 127.0.0.1 whose connections each carry one record
// (4-byte big-endian length, then the framed text). Every connection has a worker thread to
// itself while it lasts, so one slow sender never delays another. A record is stored in the inbox
// before the connection is closed cleanly; on every other road the connection is reset, so the
// sender never counts as delivered a record that is not on disk. That holds even if this
// process dies: the reset is armed before anything is read and disarmed only after the store.
// A record goes to a temporary file in the inbox as it arrives, so a worker holds one piece of
// it at a time, whatever its size; the file takes its name in the inbox only once complete and
// flushed. The rename is on disk once the inbox directory is flushed after it; records renamed
// at about the same time share that flush (a GroupFlush), and each connection is closed cleanly
// only after the flush that covers its record has succeeded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.hpp"
#include "platform/private_files.hpp"
#include "platform/wake.hpp"
#include "inbox/inbox_store.hpp"

namespace inbox {

// Largest framed text taken; a longer one is reset unread.
inline constexpr std::uint32_t kMaxRecordBytes = 64U * 1024 * 1024;
// Connections served at once; beyond this a new connection is reset at once.
inline constexpr std::size_t kMaxWorkers = 64;

// How long a sender may take over one record, from the moment a worker takes its connection
// to the end of its stream: `base`, plus the time its announced length takes at `floor_rate`
// bytes a second. A slower sender, however steadily it trickles, is reset and nothing of its
// record stored.
struct RecordLimits {
    std::chrono::milliseconds base{10'000};
    std::uint64_t floor_rate = 1024 * 1024;

    std::chrono::milliseconds time_for(std::uint32_t length) const {
        return base + std::chrono::milliseconds(std::uint64_t{length} * 1000 / floor_rate);
    }
};

class Listener {
public:
    // Listens on 127.0.0.1, port chosen by the kernel, storing records into perch/inbox under
    // names that carry `wrapper_pid`; `sync` flushes the inbox directory. REQUIRES:
    // limits.floor_rate > 0.
    static std::expected<std::unique_ptr<Listener>, std::string> open(std::filesystem::path perch,
                                                                       std::uint32_t wrapper_pid,
                                                                       RecordLimits limits = {},
                                                                       GroupFlush::Sync sync = sync_directory);
    // Shuts down as shut_down() does.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The listening socket, to wait on for readability (a connection is waiting).
    const platform::Handle& handle() const { return listening_; }
    std::uint16_t port() const { return port_; }
    // The flushes of the inbox this listener's records share, for its other writers to share.
    GroupFlush& flushes() { return flushes_; }

    // Accepts every waiting connection without blocking and hands each to an idle worker,
    // starting one when none is idle.
    void accept_pending();
    // Stops accepting (connections still queued are reset by the kernel), resets every
    // connection whose record is not complete yet, lets those being stored finish and waits
    // for all workers.
    void shut_down();

private:
    Listener(platform::Handle listening, std::uint16_t port, platform::Wake stop, std::filesystem::path perch,
             std::uint32_t wrapper_pid, RecordLimits limits, GroupFlush::Sync sync);
    // A worker's life: serve handed connections one at a time until shut down. Workers stay
    // once started, since starting and ending a thread per connection costs more than a
    // small record's whole handling.
    void work();
    // One connection from accept to close (clean after the store, a reset otherwise).
    void serve(platform::Handle connection);
    // A temporary file of the inbox, with the inbox it is to enter.
    struct Temporary {
        platform::Handle inbox;
        platform::DurableFile file;
    };
    // A record read whole into a temporary, with what the log keeps of it: its first bytes
    // (bounded) and its length.
    struct Received {
        Temporary temporary;
        std::string head;
        std::uint64_t bytes = 0;
    };
    // Reads the connection's record into a temporary file of the inbox and returns it once the
    // whole record is in, well-formed, and the sender has ended its stream.
    std::optional<Received> receive(const platform::Handle& connection, std::uint64_t sequence);
    std::optional<Temporary> create_temporary(std::uint64_t sequence) const;

    platform::Handle listening_;
    std::uint16_t port_ = 0;
    platform::Wake stop_;  // woken once shut_down began
    std::filesystem::path perch_;
    std::uint32_t wrapper_pid_ = 0;
    RecordLimits limits_;
    std::atomic<std::uint64_t> sequence_{0};
    GroupFlush flushes_;

    std::mutex mutex_;
    std::condition_variable handed_;
    std::deque<platform::Handle> waiting_;  // guarded by mutex_
    std::size_t idle_ = 0;            // guarded by mutex_
    bool stopping_ = false;           // guarded by mutex_
    std::vector<std::thread> workers_;
    bool shut_ = false;
};

}  // namespace inbox
