// Rows of a picture rendered side by side over the machine's cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace bisphere::scenes {

// Runs rowFunction(y) for every row, spread over the machine's cores.
template <typename RowFunction>
void forEachRow(int rows, RowFunction rowFunction) {
    const unsigned workers = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
    std::atomic<int> next{0};
    auto work = [&] {
        for (int y = next++; y < rows; y = next++) rowFunction(y);
    };
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
}

}  // namespace bisphere::scenes
