#include "platform/wait.hpp"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <array>

// Every handle but a socket is a waitable object that stays signalled while there is something
// to read (an event, a process, a watch's queue). A socket is waited on through an event of
// this call's own, tied to it by WSAEventSelect and untied before returning.

namespace platform {
namespace {

constexpr long kSocketEvents = FD_ACCEPT | FD_READ | FD_CLOSE | FD_CONNECT;

SOCKET socket_of(const Handle& handle) { return reinterpret_cast<SOCKET>(handle.get()); }

// A socket's tie to its event, undone when the wait ends.
struct SocketTie {
    SOCKET socket = INVALID_SOCKET;
    WSAEVENT event = WSA_INVALID_EVENT;
    SocketTie() = default;
    SocketTie(const SocketTie&) = delete;
    SocketTie& operator=(const SocketTie&) = delete;
    ~SocketTie() {
        if (socket != INVALID_SOCKET) (void)::WSAEventSelect(socket, nullptr, 0);
        if (event != WSA_INVALID_EVENT) (void)::WSACloseEvent(event);
    }
};

// Whether the socket has something to read, has hung up or failed, without waiting.
bool socket_ready(SOCKET socket) {
    WSAPOLLFD entry{};
    entry.fd = socket;
    entry.events = POLLRDNORM;
    return ::WSAPoll(&entry, 1, 0) > 0 && entry.revents != 0;
}

}  // namespace

Result<Ready> wait_ready(std::initializer_list<const Handle*> handles,
                         std::chrono::steady_clock::time_point deadline) {
    return wait_ready(std::span<const Handle* const>(handles.begin(), handles.size()), deadline);
}

Result<Ready> wait_ready(std::span<const Handle* const> handles, std::chrono::steady_clock::time_point deadline) {
    if (handles.size() > kMostWaited) return std::unexpected(error_of("cannot wait for events", ERROR_INVALID_PARAMETER));
    std::array<SocketTie, kMostWaited> ties;
    std::array<HANDLE, kMostWaited> objects{};
    std::array<std::size_t, kMostWaited> position{};
    DWORD count = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        const Handle* handle = handles[i];
        if (handle == nullptr || !handle->valid()) continue;
        HANDLE object = handle->get();
        if (handle->is_socket()) {
            SocketTie& tie = ties[i];
            tie.event = ::WSACreateEvent();
            if (tie.event == WSA_INVALID_EVENT) {
                return std::unexpected(error_of("cannot wait for events", ::WSAGetLastError()));
            }
            if (::WSAEventSelect(socket_of(*handle), tie.event, kSocketEvents) != 0) {
                return std::unexpected(error_of("cannot wait for events", ::WSAGetLastError()));
            }
            tie.socket = socket_of(*handle);
            object = tie.event;
        }
        objects[count] = object;
        position[count] = i;
        ++count;
    }

    // What is ready already is not waited for: a socket with bytes read before the tie may
    // not signal its new event.
    const auto found = [&] {
        Ready ready;
        for (DWORD k = 0; k < count; ++k) {
            const std::size_t i = position[k];
            if (handles[i]->is_socket()) {
                WSANETWORKEVENTS happened{};
                const bool told = ::WSAEnumNetworkEvents(ties[i].socket, ties[i].event, &happened) == 0 &&
                                  happened.lNetworkEvents != 0;
                ready[i] = told || socket_ready(ties[i].socket);
            } else {
                ready[i] = ::WaitForSingleObject(objects[k], 0) == WAIT_OBJECT_0;
            }
        }
        return ready;
    };
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const DWORD wait = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
        DWORD woken = WAIT_TIMEOUT;
        if (count == 0) {
            ::Sleep(wait);
        } else {
            woken = ::WaitForMultipleObjects(count, objects.data(), FALSE, wait);
            if (woken == WAIT_FAILED) return std::unexpected(last_error("cannot wait for events"));
        }
        if (woken != WAIT_TIMEOUT) {
            const Ready ready = found();
            if (ready.any()) return ready;
            continue;  // a socket event for nothing left to read: wait on
        }
        if (std::chrono::steady_clock::now() >= deadline) return Ready{};
    }
}

}  // namespace platform
