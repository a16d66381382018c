// Turns the signals that would end a run (interrupt, terminate, hang-up, quit,
// a closed pipe, the user signals, timers: endingSignals in
// imageio/AtomicFile.h) into calls of a function, for a command that must stop
// cleanly and remove what it has not finished.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace bisphere::cli {

class SignalWatch {
  public:
    // Blocks the signals on the calling thread, so that every thread started
    // afterwards inherits the mask, and waits for them on a thread of its own,
    // which calls `onSignal` with each signal's number. Start it before any
    // other thread of the run. A signal that is ignored (as in a background
    // job of a non-interactive shell) stays ignored.
    //
    // SIGPIPE and SIGXFSZ are the kernel's answer to a write, sent to the
    // thread that wrote: held back there, they would wait on that thread and
    // end the process when its mask is restored. They are caught by a handler
    // instead, on whichever thread they reach, and handed to the watch; the
    // write itself fails (EPIPE, EFBIG). One watch at a time per process.
    explicit SignalWatch(std::function<void(int)> onSignal);
    // Stops watching and gives the calling thread its previous mask and the
    // caught signals their previous handling back. A signal that arrived too
    // late for `onSignal` then takes its usual effect.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

  private:
    // A signal caught by the handler, with its handling before the watch.
    struct Caught {
        int signal;
        struct sigaction previous;
        bool handedOver;
    };

    void watch();
    void handOver();

    std::function<void(int)> _onSignal;
    sigset_t _signals, _previous;
    std::vector<Caught> _caught;
    std::atomic<bool> _done{false};
    std::thread _thread;
};

}  // namespace bisphere::cli
