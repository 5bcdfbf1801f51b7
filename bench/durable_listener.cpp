/*
 * Stores each incoming connection's bytes as one file, using threads that share a listening socket
 * and a directory descriptor. The sender marks the end of its record by shutting down its sending
 * side, and the server's close, made after the storing steps, is the only reply. Two atomic
 * counters link the threads: one numbers the files, the other counts those stored.
 */
#include "durable_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <stdexcept>

#include "bench_home.hpp"
#include "common/loopback.hpp"

namespace bench {
namespace {

// A write may take only part of the bytes, so the loop continues with the rest; an empty view
// succeeds without writing.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace

DurableListener::DurableListener(std::filesystem::path dir, int threads) : dir_(std::move(dir)) {
    dir_fd_.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd_.valid()) throw_errno("open directory");
    auto listening = platform::listen_on_loopback(false);
    if (!listening) throw std::runtime_error(listening.error().text);
    listening_ = std::move(listening->socket);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address_.sin_port = htons(listening->port);
    // Threads start last because serve() uses both descriptors set above.
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

DurableListener::~DurableListener() {
    // Wakes every thread blocked in accept, which then fails and returns.
    ::shutdown(listening_.get(), SHUT_RDWR);
    for (std::thread& thread : threads_) thread.join();
}

void DurableListener::serve() {
    std::string record;
    char buffer[64 * 1024];
    for (;;) {
        const int connection = ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // An interrupted call or an aborted client is retried; other errors, such as the one
            // after the destructor's shutdown, end the thread.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        record.clear();
        ssize_t got;
        while ((got = ::read(connection, buffer, sizeof buffer)) > 0) record.append(buffer, static_cast<std::size_t>(got));
        char name[64];
        // Twenty digits fit any 64-bit value, so names sort as numbers.
        std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(sequence_.fetch_add(1)));
        const std::string temp = std::string(".") + name + ".tmp";
        const std::string final_name = std::string(name) + ".msg";
        const int file = ::openat(dir_fd_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // The order matters: contents are synced before the rename exposes them, and the directory
        // after it, so the new name is durable too. A 4-byte record gives an empty file.
        const bool ok = got == 0 && record.size() >= 4 && file >= 0 &&
                        write_all(file, std::string_view(record).substr(4)) && ::fsync(file) == 0 &&
                        ::renameat(dir_fd_.get(), temp.c_str(), dir_fd_.get(), final_name.c_str()) == 0 &&
                        ::fsync(dir_fd_.get()) == 0;
        if (file >= 0) ::close(file);
        if (ok) stored_.fetch_add(1);
        ::close(connection);
    }
}

namespace raw {

bool send_and_await_close(const sockaddr_in& address, std::string_view record) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    char byte;
    // Shutting down only the sending side leaves this one able to read; 0 from read means the
    // server closed.
    const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::send(fd, record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size()) &&
                       ::shutdown(fd, SHUT_WR) == 0 && ::read(fd, &byte, 1) == 0;
    ::close(fd);
    return taken;
}

}  // namespace raw
}  // namespace bench
