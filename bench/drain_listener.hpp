#pragma once
// A TCP listener on 127.0.0.1 that stands in for an agent and drains every connection as fast
// as it can: one thread on epoll accepts whatever is pending, reads until the peer closes and
// closes its side. It keeps only counts, so it costs the same whoever connects to it.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "common/fd.hpp"
#include "common/protocol.hpp"

namespace bench {

class DrainListener {
public:
  // Listens on 127.0.0.1 at a port the system chooses; throws on failure.
  DrainListener();
  // Stops the thread and closes every socket.
  ~DrainListener();
  DrainListener(const DrainListener&) = delete;
  DrainListener& operator=(const DrainListener&) = delete;

  const sockaddr_in& address() const { return address_; }
  // "127.0.0.1:<port>"
  std::string address_text() const;

  // Connections the peer has closed, and the bytes they carried.
  std::uint64_t closed_connections() const { return closed_.load(); }
  std::uint64_t bytes() const { return bytes_.load(); }
  // Waits until at least `count` connections have closed; false after the timeout.
  bool wait_for_closed(std::uint64_t count, std::chrono::milliseconds timeout) const;

private:
    void run();

    common::Fd listening_;
    common::Fd epoll_;
    common::Fd wake_;  // an eventfd
    sockaddr_in address_{};
    std::atomic<std::uint64_t> closed_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::thread thread_;
};

}  // namespace bench
