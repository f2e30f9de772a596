// A hand-over queue without a buffer: Post waits until a consumer has taken
// the item. Used between threads wherever the poster must know the consumer
// has the work before it goes on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kx {

template <typename T>
class Rendezvous {
 public:
  // Hands the item over; true once a consumer has taken it, false when the
  // queue was closed first (the item is then dropped).
  bool Post(T item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !slot_ || closed_; });
    if (closed_) return false;
    slot_ = std::move(item);
    uint64_t ticket = ++posted_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    return taken_ >= ticket;
  }

  // Waits for the next item; nothing once the queue is closed.
  std::optional<T> Take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slot_ || closed_; });
    if (!slot_ || closed_) return std::nullopt;
    std::optional<T> item = std::move(slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return item;
  }

  // Wakes every waiter; later posts and takes fail at once.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    slot_.reset();
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  uint64_t posted_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace kx
