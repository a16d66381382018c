#include "SignalWatch.h"

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "imageio/AtomicFile.h"

namespace bisphere::cli {

namespace {

// The signals the handler below has caught and the watch not yet handed over,
// one bit each. The handler's only way to reach the watch.
std::atomic<std::uint64_t> gCaughtSignals{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "used in a signal handler");

constexpr std::uint64_t bit(int signal) {
    return std::uint64_t{1} << signal;
}

void noteSignal(int signal) {
    gCaughtSignals.fetch_or(bit(signal));
}

// Sent by the kernel to the thread whose write met a closed pipe or the file
// size limit.
bool sentToTheWriter(int signal) {
    return signal == SIGPIPE || signal == SIGXFSZ;
}

bool ignored(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) != 0 ||
           (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN);
}

}  // namespace

SignalWatch::SignalWatch(std::function<void(int)> onSignal) : _onSignal(std::move(onSignal)) {
    sigemptyset(&_signals);
    const sigset_t ending = endingSignals();
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&ending, s) != 1 || ignored(s)) continue;
        if (!sentToTheWriter(s)) {
            sigaddset(&_signals, s);
            continue;
        }
        struct sigaction handler {};
        handler.sa_handler = noteSignal;
        sigemptyset(&handler.sa_mask);
        handler.sa_flags = SA_RESTART;
        Caught caught{s, {}, false};
        if (sigaction(s, &handler, &caught.previous) == 0) _caught.push_back(caught);
    }
    pthread_sigmask(SIG_BLOCK, &_signals, &_previous);
    _thread = std::thread([this] { watch(); });
}

SignalWatch::~SignalWatch() {
    _done = true;
    _thread.join();
    for (const Caught& c : _caught) sigaction(c.signal, &c.previous, nullptr);
    const std::uint64_t late = gCaughtSignals.exchange(0);
    pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
    for (const Caught& c : _caught)
        if ((late & bit(c.signal)) && !c.handedOver) raise(c.signal);
}

void SignalWatch::watch() {
    // A short wait, so that the destructor never waits long for the thread.
    const timespec tick{0, 50 * 1000 * 1000};
    while (!_done) {
        const int signal = sigtimedwait(&_signals, nullptr, &tick);
        if (signal > 0) _onSignal(signal);
        handOver();
    }
}

// A caught signal goes to onSignal once: a closed pipe answers every later
// write with another SIGPIPE, which is no second request to stop.
void SignalWatch::handOver() {
    const std::uint64_t arrived = gCaughtSignals.exchange(0);
    for (Caught& c : _caught) {
        if (!(arrived & bit(c.signal)) || c.handedOver) continue;
        c.handedOver = true;
        _onSignal(c.signal);
    }
}

}  // namespace bisphere::cli
