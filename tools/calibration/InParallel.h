// The independent pieces of a calibration phase (the points of a grid, the
// starting points of a refinement, the projections tried) on several
// threads. Each piece writes its own result; the phase then reads them in
// order, so the outcome does not depend on how many threads ran.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace bisphere::calibration {

// The threads a phase uses: one per core.
inline std::size_t calibrationThreads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs task(i, worker) for every i in [0, n) on up to `workers` threads, the
// caller's among them; `worker` (below `workers`) names the thread running
// it, so that each can keep a workspace of its own. The first exception a
// task throws is thrown again once every thread has stopped; the pieces not
// yet started are then skipped.
template <typename Task>
void inParallel(std::size_t n, std::size_t workers, Task task) {
    workers = std::max<std::size_t>(1, std::min(workers, n));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex errorLock;
    auto work = [&](std::size_t worker) {
        for (std::size_t i = next++; i < n && !failed; i = next++) {
            try {
                task(i, worker);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(errorLock);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
    work(0);
    for (std::thread& t : threads) t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace bisphere::calibration
