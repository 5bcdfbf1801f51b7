#pragma once
// A TCP listener on 127.0.0.1 that stands in for an agent: a background thread accepts every
// connection and records what the peer sent until the peer closed it. Thread-safe; the
// destructor stops the thread and closes every socket.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.hpp"
#include "common/loopback.hpp"

namespace testing_support {

class LoopbackListener {
public:
    enum class Mode {
        Record,       // read each connection until the peer closes it
        Drain,        // as Record, keeping none of the bytes: for benchmarks of any length
        CloseAtOnce,  // accept and close at once, reading nothing
        Hold,         // accept and keep each connection open, reading nothing, until destroyed
    };

    // Listens on 127.0.0.1 at a port the system chooses; throws on failure. `on_accept`, when
    // given, runs on the listener's thread after each accept, before the connection is read
    // or closed.
    explicit LoopbackListener(Mode mode = Mode::Record, std::function<void()> on_accept = {});
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string address() const;

    // Waits until `count` connections have ended (peer closed, or closed at once); false when
    // the timeout passed first.
    bool wait_for_connections(std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // How many connections were accepted so far.
    std::size_t accepted() const;
    // The bytes of each ended connection, in the order the connections were accepted; a
    // connection still open is left out (Drain: each empty).
    std::vector<std::string> received() const;

private:
    LoopbackListener(Mode mode, std::function<void()> on_accept,
                     platform::LoopbackListening listening);

    struct Connection {
        platform::Handle socket;  // closed (fd -1) once ended
        std::string bytes;
        bool ended = false;
    };

    void run();
    void accept_one();
    void read_from(std::size_t index);

    Mode mode_;
    std::function<void()> on_accept_;
    platform::Handle listening_;
    platform::Handle wake_;  // an eventfd
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Connection> connections_;  // guarded by mutex_
    std::size_t ended_count_ = 0;          // guarded by mutex_
    std::vector<std::size_t> reading_;     // connections still read from; the thread's own

    std::thread thread_;
};

// "127.0.0.1:<port>"
std::string loopback_address(std::uint16_t port);

// A loopback port with nothing listening on it right now (bound, read back and released), for
// tests that need a refused connection.
std::uint16_t unused_loopback_port();

}  // namespace testing_support
