#include "platform/signals.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "platform/detail_win32_signals.hpp"

// Windows has no signals: what stands for them arrives from three places, all pushed into one
// queue with an event that stays signalled while the queue holds something.
//  - the console: Ctrl-C is Interrupt, Ctrl-Break Terminate, closing the console, logging off and
//    shutting down HangUp (SetConsoleCtrlHandler, while a SignalScope lives);
//  - another process asking this one to end (Ending::Ask): it sets the event named
//    Local\mirl-end-<our pid>, which the SignalScope makes and watches, and which is Terminate;
//  - our children's ends (the children's table watches their process handles): ChildEnded.

namespace platform {
namespace {

// The queue holds each kind at most once, in the order of first arrival: kinds merge, as
// signals of one number do, and the queue stays bounded however many arrive.
struct Queue {
    std::mutex mutex;
    std::vector<Signal> waiting;
    HANDLE ready = nullptr;  // manual reset: signalled while `waiting` is not empty
};

Queue& queue() {
    static Queue* const made = [] {
        auto* q = new Queue;  // never destroyed: console handlers and thread-pool callbacks may outlive statics
        q->ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return q;
    }();
    return *made;
}

// Signalled when the SignalScope ends, so that a console handler waiting for the loop to tidy up
// before Windows ends the process stops waiting.
std::atomic<HANDLE> scope_gone{nullptr};

// Windows ends the process once a handler returns for a close, log-off or shutdown, and waits
// 5 s at most for it; the loop is given most of that to tidy up.
constexpr DWORD kCloseGrace = 4500;

std::atomic<int> console_lent{0};

BOOL WINAPI on_console(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            if (console_lent.load() == 0) detail::push_signal(Signal::Interrupt);
            return TRUE;
        case CTRL_BREAK_EVENT:
            if (console_lent.load() == 0) detail::push_signal(Signal::Terminate);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            detail::push_signal(Signal::HangUp);
            if (const HANDLE gone = scope_gone.load(); gone != nullptr) (void)::WaitForSingleObject(gone, kCloseGrace);
            return TRUE;
        default: return FALSE;
    }
}

void CALLBACK on_asked(void*, BOOLEAN) { detail::push_signal(Signal::Terminate); }

}  // namespace

namespace detail {

void push_signal(Signal signal) {
    Queue& q = queue();
    const std::lock_guard lock(q.mutex);
    if (std::ranges::find(q.waiting, signal) == q.waiting.end()) q.waiting.push_back(signal);
    (void)::SetEvent(q.ready);
}

std::wstring end_event_name(unsigned long pid) { return L"Local\\mirl-end-" + std::to_wstring(pid); }

void lend_console(int delta) { console_lent += delta; }

}  // namespace detail

// The numbers a POSIX system gives these, so that a status reads the same on both systems.
int status_of(Signal signal) {
    switch (signal) {
        case Signal::Terminate: return 128 + 15;
        case Signal::Interrupt: return 128 + 2;
        case Signal::HangUp: return 128 + 1;
        case Signal::ChildEnded: return 128 + 17;
    }
    return 128 + 15;
}

struct SignalScope::Saved {
    HANDLE asked = nullptr;  // Local\mirl-end-<pid>, auto reset: each Ask arrives once
    HANDLE asked_wait = nullptr;
    bool handler = false;
};

// Each step is best effort, as on POSIX: a process without a console still gets its Ask and its
// children's ends, and one whose event name is taken (a process of that id that ended, its event
// still held open by an asker) still gets its console's.
SignalScope::SignalScope() : saved_(std::make_unique<Saved>()) {
    (void)queue();
    scope_gone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    saved_->handler = ::SetConsoleCtrlHandler(on_console, TRUE) != 0;
    // A null DACL would let anybody ask; the default one gives the event to this user (and the
    // system), like a signal on POSIX.
    saved_->asked = ::CreateEventW(nullptr, FALSE, FALSE, detail::end_event_name(::GetCurrentProcessId()).c_str());
    if (saved_->asked != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        // Made by somebody else before us: an event we did not make could be set at any time.
        ::CloseHandle(saved_->asked);
        saved_->asked = nullptr;
    }
    if (saved_->asked != nullptr &&
        !::RegisterWaitForSingleObject(&saved_->asked_wait, saved_->asked, on_asked, nullptr, INFINITE,
                                       WT_EXECUTEDEFAULT)) {
        saved_->asked_wait = nullptr;
    }
}

SignalScope::~SignalScope() {
    // INVALID_HANDLE_VALUE: until a callback under way has returned, so none runs after this.
    if (saved_->asked_wait != nullptr) (void)::UnregisterWaitEx(saved_->asked_wait, INVALID_HANDLE_VALUE);
    if (saved_->asked != nullptr) ::CloseHandle(saved_->asked);
    if (saved_->handler) (void)::SetConsoleCtrlHandler(on_console, FALSE);
    // A close handler still waiting lets Windows go on. Left open: a handler may still be about
    // to wait on it; one event per scope is bounded.
    if (const HANDLE gone = scope_gone.exchange(nullptr); gone != nullptr) (void)::SetEvent(gone);
}

Result<SignalQueue> SignalQueue::open() {
    Queue& q = queue();
    if (q.ready == nullptr) return std::unexpected(error_of("cannot create the signal queue's event", ERROR_OUTOFMEMORY));
    HANDLE own = nullptr;
    // A handle of the queue's own on the one event, closed with it; never inherited.
    if (!::DuplicateHandle(::GetCurrentProcess(), q.ready, ::GetCurrentProcess(), &own, SYNCHRONIZE, FALSE, 0))
        return std::unexpected(last_error("cannot open the signal queue's event"));
    SignalQueue made;
    made.handle_.reset(own);
    return made;
}

std::vector<Signal> SignalQueue::read() {
    Queue& q = queue();
    const std::lock_guard lock(q.mutex);
    std::vector<Signal> arrived = std::move(q.waiting);
    q.waiting.clear();
    (void)::ResetEvent(q.ready);
    return arrived;
}

// Windows ends no process for a write to a pipe whose reader went away: the write fails
// (ERROR_NO_DATA, ERROR_BROKEN_PIPE), as it does on POSIX once SIGPIPE is ignored.
void ignore_broken_pipe() {}

}  // namespace platform
