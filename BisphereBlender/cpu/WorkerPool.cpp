#include "WorkerPool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>

namespace Bisphere {
namespace cpu {

namespace {

// Blocks every signal on the calling thread while it lives, so that threads
// started meanwhile inherit a mask that leaves the host's signals to the
// host's own threads (a signal the host holds back on its thread must not end
// the process through one of ours).
class SignalsBlocked {
  public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &_previous);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &_previous, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    sigset_t _previous;
};

}  // namespace

WorkerPool::WorkerPool(int threads) {
    const int workers = std::max(threads, 1) - 1;
    _threads.reserve(static_cast<std::size_t>(workers));
    const SignalsBlocked blocked;
    try {
        for (int i = 0; i < workers; ++i) _threads.emplace_back([this, i] { work(i + 1); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
        }
        _start.notify_all();
        for (std::thread& t : _threads) t.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _start.notify_all();
    for (std::thread& t : _threads) t.join();
}

void WorkerPool::take(int worker) {
    // Called with the mutex held; releases it around each task.
    while (_next < _count) {
        const int index = _next++;
        _mutex.unlock();
        (*_task)(index, worker);
        _mutex.lock();
    }
}

void WorkerPool::work(int worker) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _start.wait(lock, [&] { return _stopping || _generation != seen; });
        if (_stopping) return;
        seen = _generation;
        ++_busy;
        take(worker);
        if (--_busy == 0) _finished.notify_one();
    }
}

void WorkerPool::run(int count, const std::function<void(int, int)>& task) {
    if (count <= 0) return;
    std::unique_lock<std::mutex> lock(_mutex);
    _task = &task;
    _count = count;
    _next = 0;
    if (!_threads.empty() && count > 1) {
        ++_generation;
        _start.notify_all();
    }
    take(0);
    // Every task has been handed out; wait for the ones still running.
    _finished.wait(lock, [&] { return _busy == 0; });
    _task = nullptr;
    _count = 0;
}

}  // namespace cpu
}  // namespace Bisphere
