// A fixed set of worker threads that share out numbered tasks. The calling
// thread takes part, so a pool of one thread runs everything on the caller.
// The workers block every signal: signals sent to the process reach the
// host's threads only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Bisphere {
namespace cpu {

class WorkerPool {
  public:
    // `threads` in all, the caller included (at least 1). Throws
    // std::system_error when a thread cannot be started; nothing is left
    // running then.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int size() const { return static_cast<int>(_threads.size()) + 1; }

    // Calls task(index, worker) once for every index in [0, count), spread
    // over the threads, and returns when all calls have returned. `worker` is
    // in [0, size()) and no two calls with the same worker run at once, so it
    // can select per-thread scratch memory. `task` must not throw.
    void run(int count, const std::function<void(int index, int worker)>& task);

  private:
    void work(int worker);
    void take(int worker);

    std::vector<std::thread> _threads;
    std::mutex _mutex;
    std::condition_variable _start;
    std::condition_variable _finished;
    std::uint64_t _generation = 0;
    int _busy = 0;
    bool _stopping = false;
    // The job being run; valid while _busy > 0 or the caller is in run().
    const std::function<void(int, int)>* _task = nullptr;
    int _count = 0;
    int _next = 0;
};

}  // namespace cpu
}  // namespace Bisphere
