#include "SignalWatch.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace bisphere::cli {

SignalWatch::SignalWatch(std::function<void(int)> onSignal) : _onSignal(std::move(onSignal)) {
    sigemptyset(&_signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&_signals, s);
    pthread_sigmask(SIG_BLOCK, &_signals, &_previous);
    _thread = std::thread([this] { watch(); });
}

SignalWatch::~SignalWatch() {
    _done = true;
    _thread.join();
    pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
}

void SignalWatch::watch() {
    // A short wait, so that the destructor never waits long for the thread.
    const timespec tick{0, 50 * 1000 * 1000};
    while (!_done) {
        const int signal = sigtimedwait(&_signals, nullptr, &tick);
        if (signal > 0) _onSignal(signal);
    }
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace bisphere::cli
