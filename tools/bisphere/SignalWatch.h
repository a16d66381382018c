// Turns the signals that end a run from the terminal (interrupt, terminate,
// hang-up) into calls of a function, for a command that must stop cleanly.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace bisphere::cli {

class SignalWatch {
  public:
    // Blocks the signals on the calling thread, so that every thread started
    // afterwards inherits the mask, and waits for them on a thread of its own,
    // which calls `onSignal` with each signal's number. Start it before any
    // other thread of the run. A signal that is ignored (as in a background
    // job of a non-interactive shell) stays ignored.
    explicit SignalWatch(std::function<void(int)> onSignal);
    // Stops watching and gives the calling thread its previous mask back.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

  private:
    void watch();

    std::function<void(int)> _onSignal;
    sigset_t _signals, _previous;
    std::atomic<bool> _done{false};
    std::thread _thread;
};

// "SIGINT", "SIGTERM", ...
const char* signalName(int signal);

}  // namespace bisphere::cli
