#pragma once
// The baseline of a wrapped agent's receiving end: a TCP listener on 127.0.0.1 whose threads
// each accept a connection, read it to its end, store the bytes after the length prefix in a
// new file (write, fsync, rename, fsync of the directory) and close. It does the least work
// that stores a record as durably as the wrapper does, with the same kind of concurrency, and
// nothing else: no peer check, no limits, no time-outs.

#include <netinet/in.h>

#include <string_view>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/handle.hpp"

namespace bench {

class DurableListener {
public:
    // Stores into `dir`, which must exist; throws std::system_error or std::runtime_error when it cannot listen.
    DurableListener(std::filesystem::path dir, int threads);
    // Stops every thread.
    ~DurableListener();
    DurableListener(const DurableListener&) = delete;
    DurableListener& operator=(const DurableListener&) = delete;

    const sockaddr_in& address() const { return address_; }
    std::uint64_t stored() const { return stored_.load(); }

private:
    void serve();

    std::filesystem::path dir_;
    platform::Handle listening_;
    platform::Handle dir_fd_;
    sockaddr_in address_{};
    std::atomic<std::uint64_t> sequence_{0};
    std::atomic<std::uint64_t> stored_{0};
    std::vector<std::thread> threads_;
};

namespace raw {
// socket, blocking connect, one write of the record, shutdown of our side, read until the
// peer closes, close: a sender that learns the record was taken.
bool send_and_await_close(const sockaddr_in& address, std::string_view record);
}  // namespace raw

}  // namespace bench
