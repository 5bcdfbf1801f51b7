#include "inbox/listener.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "inbox/inbox_message.hpp"
#include "inbox/inbox_store.hpp"
#include "common/clock.hpp"
#include "platform/error.hpp"
#include "common/message_log.hpp"
#include "platform/private_files.hpp"
#include "common/protocol.hpp"
#include "platform/peer_owner.hpp"
#include "platform/socket.hpp"
#include "platform/user.hpp"
#include "platform/wait.hpp"

namespace inbox {
namespace {

// Every close of an armed socket is a reset, and a reset makes the sender spool its record.
// Arming cannot fail on a TCP socket we own; serve checks the armed state before reading all
// the same.
void arm_reset(const platform::Handle& connection, bool on) {
    (void)platform::set_reset_on_close(connection, on);
}

using Clock = std::chrono::steady_clock;

// Waits for the connection to become readable until the deadline; gives up at once when the
// stop handle is woken.
bool wait_readable(const platform::Handle& connection, const platform::Wake& stop, Clock::time_point deadline) {
    const auto ready = platform::wait_ready({&connection, &stop.handle()}, deadline);
    return ready && ready->any() && !(*ready)[1];
}

enum class Read { Data, End, Failed };
struct Piece {
    Read read;
    std::size_t size = 0;
};

// Reads what has arrived, at most a buffer's worth, waiting for it until the deadline.
Piece read_some(const platform::Handle& connection, const platform::Wake& stop, std::span<char> buffer,
                Clock::time_point deadline) {
    if (!wait_readable(connection, stop, deadline)) return {Read::Failed};
    const platform::Received got = platform::receive_now(connection, buffer);
    switch (got.got) {
        case platform::Got::Data: return {Read::Data, got.size};
        case platform::Got::Nothing: return {Read::Data};
        case platform::Got::End: return {Read::End};
        case platform::Got::Failed: break;
    }
    return {Read::Failed};
}

// Logs a record just stored, from the head kept while it streamed to disk: once renamed into
// the inbox the file may be claimed by a reader at once, so it is never read back. Best effort,
// like the log itself.
void log_stored(const std::filesystem::path& perch, std::string_view head, std::uint64_t framed_bytes) {
    const InboxMessage message = parse_message(head);
    const std::uint64_t sender_line = message.from.empty() ? 0 : head.find('\n') + 1;
    const std::uint64_t text_bytes =
        framed_bytes == head.size() ? message.text.size() : framed_bytes - sender_line - 1;
    common::log_message(common::LogEvent::Delivered, message.from, perch.filename().string(), message.text,
                        text_bytes);
}

}  // namespace

std::expected<std::unique_ptr<Listener>, std::string> Listener::open(std::filesystem::path perch,
                                                                     std::uint32_t wrapper_pid,
                                                                     RecordLimits limits,
                                                                     GroupFlush::Sync sync) {
    auto listening = platform::listen_on_loopback(true);
    if (!listening) return std::unexpected(std::move(listening.error().text));
    auto stop = platform::Wake::create();
    if (!stop) return std::unexpected(std::move(stop.error().text));
    return std::unique_ptr<Listener>(new Listener(std::move(listening->socket), listening->port,
                                                  std::move(*stop), std::move(perch), wrapper_pid,
                                                  limits, std::move(sync)));
}

Listener::Listener(platform::Handle listening, std::uint16_t port, platform::Wake stop, std::filesystem::path perch,
                   std::uint32_t wrapper_pid, RecordLimits limits, GroupFlush::Sync sync)
    : listening_(std::move(listening)),
      port_(port),
      stop_(std::move(stop)),
      perch_(std::move(perch)),
      wrapper_pid_(wrapper_pid),
      limits_(limits),
      flushes_(std::move(sync)) {}

Listener::~Listener() { shut_down(); }

void Listener::accept_pending() {
    if (shut_) return;
    for (;;) {
        // None left, or a failure that the next readable event tries again.
        std::optional<platform::Handle> accepted = platform::accept_waiting(listening_);
        if (!accepted) return;
        platform::Handle connection = std::move(*accepted);
        arm_reset(connection, true);
        std::unique_lock lock(mutex_);
        const bool worker_free = idle_ > waiting_.size();
        if (!worker_free && workers_.size() >= kMaxWorkers) continue;  // reset: the sender spools
        waiting_.push_back(std::move(connection));
        lock.unlock();
        if (worker_free) {
            handed_.notify_one();
            continue;
        }
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had: a busy worker takes the connection later, or shut_down
            // resets it.
        }
    }
}

void Listener::work() {
    for (;;) {
        std::unique_lock lock(mutex_);
        ++idle_;
        handed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        --idle_;
        if (waiting_.empty()) return;  // stopping, and nothing left to reset
        platform::Handle connection = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        // Once shut_down began, serve resets the connection without reading.
        serve(std::move(connection));
    }
}

void Listener::shut_down() {
    if (shut_) return;
    shut_ = true;
    listening_.reset();
    stop_.wake();
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    handed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    waiting_.clear();  // none left unless no worker could be started; closing resets them
}

void Listener::serve(platform::Handle connection) {
    // Without the reset armed, a failure below would close cleanly and the sender would count
    // its record delivered.
    if (!platform::resets_on_close(connection)) return;
    // Nothing is read from another user: a peer that cannot be placed is one of them.
    const auto owner = platform::peer_owner(connection);
    if (!owner || *owner != platform::current_user()) return;

    const std::uint64_t sequence = sequence_.fetch_add(1);
    std::optional<Received> record = receive(connection, sequence);
    if (!record) return;
    // Named as it enters the inbox, so that names sort in the order messages arrived.
    const std::string name = connection_message_name(common::unix_now_nanos(), wrapper_pid_, sequence) + ".msg";
    platform::DurableFile& file = record->temporary.file;
    if (!file.sync() || !file.commit(name, platform::Flush::No)) return;
    // Visible to readers from the rename on, but stored only once the inbox is flushed after it.
    // A failed flush resets every connection it covered, as a failed rename would.
    if (!flushes_.flush(record->temporary.inbox)) return;
    // Stored: the close that follows is a clean one, which is what the sender waits for.
    arm_reset(connection, false);
    connection.reset();  // the receipt goes out before the log line is written
    log_stored(perch_, record->head, record->bytes);
}

std::optional<Listener::Received> Listener::receive(const platform::Handle& connection, std::uint64_t sequence) {
    // Room for the longest sender line besides the text the log keeps.
    constexpr std::size_t kHeadBytes = common::kLoggedTextBytes + 512;
    const auto started = Clock::now();
    auto deadline = started + limits_.base;
    common::RecordReader record(kMaxRecordBytes);
    std::optional<Temporary> temporary;
    std::string head;
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        const Piece piece = read_some(connection, stop_, buffer, deadline);
        if (piece.read == Read::End) {
            if (!record.complete() || !temporary) return std::nullopt;
            return Received{std::move(*temporary), std::move(head), *record.length()};
        }
        if (piece.read == Read::Failed) return std::nullopt;
        const auto framed = record.take({buffer.data(), piece.size});
        if (!framed) return std::nullopt;
        if (!temporary && record.length()) {
            deadline = started + limits_.time_for(*record.length());
            auto created = create_temporary(sequence);
            if (!created) return std::nullopt;
            temporary.emplace(std::move(*created));
        }
        if (framed->empty()) continue;
        head.append(framed->substr(0, kHeadBytes - std::min(kHeadBytes, head.size())));
        if (!temporary->file.append(*framed)) return std::nullopt;
    }
}

std::optional<Listener::Temporary> Listener::create_temporary(std::uint64_t sequence) const {
    auto perch = platform::open_directory(perch_);
    if (!perch) return std::nullopt;
    auto inbox = platform::open_private_directory(*perch, "inbox");
    if (!inbox) return std::nullopt;
    // A dot first and ".tmp" last: no reader takes it for a message, and a tidier knows it
    // for a temporary, to be removed once nobody holds it.
    auto file = platform::DurableFile::create(
        *inbox, "." + connection_message_name(common::unix_now_nanos(), wrapper_pid_, sequence) + ".tmp");
    if (!file) return std::nullopt;
    return Temporary{std::move(*inbox), std::move(*file)};
}

}  // namespace inbox
