// A queue between two threads that holds at most a few items: the producer
// waits while it is full, the consumer while it is empty. Closing it lets the
// consumer take what is left and then see the end; cancelling it drops
// everything and wakes both sides at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace bisphere::video {

template <typename T>
class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : _capacity(capacity > 0 ? capacity : 1) {}

    // Waits for room; false (and `item` dropped) once closed or cancelled.
    bool push(T item) {
        std::unique_lock<std::mutex> hold(_lock);
        _room.wait(hold, [&] { return _items.size() < _capacity || _closed; });
        if (_closed) return false;
        _items.push_back(std::move(item));
        _ready.notify_one();
        return true;
    }

    // Waits for an item; nothing once the queue is closed and empty, or
    // cancelled.
    std::optional<T> pop() {
        std::unique_lock<std::mutex> hold(_lock);
        _ready.wait(hold, [&] { return !_items.empty() || _closed; });
        if (_items.empty()) return std::nullopt;
        T item = std::move(_items.front());
        _items.pop_front();
        _room.notify_one();
        return item;
    }

    // An item if one is there, without waiting.
    std::optional<T> tryPop() {
        const std::lock_guard<std::mutex> hold(_lock);
        if (_items.empty()) return std::nullopt;
        T item = std::move(_items.front());
        _items.pop_front();
        _room.notify_one();
        return item;
    }

    // No more pushes; what is queued can still be taken.
    void close() {
        const std::lock_guard<std::mutex> hold(_lock);
        _closed = true;
        _ready.notify_all();
        _room.notify_all();
    }

    // No more pushes, and what is queued is dropped.
    void cancel() {
        std::deque<T> dropped;
        {
            const std::lock_guard<std::mutex> hold(_lock);
            _closed = true;
            dropped.swap(_items);
            _ready.notify_all();
            _room.notify_all();
        }
    }

  private:
    const std::size_t _capacity;
    std::mutex _lock;
    std::condition_variable _ready, _room;
    std::deque<T> _items;
    bool _closed = false;
};

}  // namespace bisphere::video
