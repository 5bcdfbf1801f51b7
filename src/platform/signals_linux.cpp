/*
 * Collects four signals through a signalfd instead of handlers. The scope and the queue share no
 * object, only the set from held_signals(): the scope blocks it so that the signals stay pending,
 * and read() drains them. The scope comes first, since a signal that arrives unblocked takes its
 * usual action.
 */
#include "platform/signals.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace platform {
namespace {

int number_of(Signal signal) {
    switch (signal) {
        case Signal::Terminate: return SIGTERM;
        case Signal::Interrupt: return SIGINT;
        case Signal::HangUp: return SIGHUP;
        case Signal::ChildEnded: return SIGCHLD;
    }
    return SIGTERM;
}

sigset_t held_signals() {
    sigset_t set;
    sigemptyset(&set);
    // A signal added here also needs a case in read(), or it is taken off the descriptor and
    // dropped.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
    return set;
}

}  // namespace

// Interrupt is SIGINT, 2, so it gives 130.
int status_of(Signal signal) { return 128 + number_of(signal); }

struct SignalScope::Saved {
    sigset_t mask{};
    struct sigaction ttou {};
    struct sigaction pipe {};
};

SignalScope::SignalScope() : saved_(std::make_unique<Saved>()) {
    // The mask is the calling thread's and passes to threads it starts later; those already
    // running keep theirs.
    const sigset_t set = held_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_->mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // SIGTTOU would stop a process that takes the terminal back from the background.
    ::sigaction(SIGTTOU, &ignore, &saved_->ttou);
    ::sigaction(SIGPIPE, &ignore, &saved_->pipe);
}

// A held signal that nobody read is delivered once the restored mask lets it through.
SignalScope::~SignalScope() {
    ::sigaction(SIGPIPE, &saved_->pipe, nullptr);
    ::sigaction(SIGTTOU, &saved_->ttou, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
}

Result<SignalQueue> SignalQueue::open() {
    const sigset_t set = held_signals();
    SignalQueue queue;
    queue.handle_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!queue.handle_.valid()) return std::unexpected(last_error("cannot create signalfd"));
    return queue;
}

std::vector<Signal> SignalQueue::read() {
    std::vector<Signal> arrived;
    signalfd_siginfo info{};
    // Ends once nothing is pending (EAGAIN, thanks to SFD_NONBLOCK) or on another failure, keeping
    // what was gathered.
    while (::read(handle_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (static_cast<int>(info.ssi_signo)) {
            case SIGTERM: arrived.push_back(Signal::Terminate); break;
            case SIGINT: arrived.push_back(Signal::Interrupt); break;
            case SIGHUP: arrived.push_back(Signal::HangUp); break;
            case SIGCHLD: arrived.push_back(Signal::ChildEnded); break;
            default: break;
        }
    }
    return arrived;
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
