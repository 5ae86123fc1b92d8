#pragma once
// A first-in first-out queue of at most `capacity` items between one sender
// and one receiver thread, each side able to close it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace sorbix::store::detail {

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full. False when the receiver has gone: the
  // item is dropped.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return queue_.size() < capacity_ || receiver_closed_; });
    if (receiver_closed_) return false;
    queue_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; none once the sender closed and the queue is drained
  // (at once when the sender abandoned it).
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || sender_closed_; });
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // No more items. With abandon, pending items are dropped as well.
  void close_sender(bool abandon) {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
    if (abandon) {
      abandoned_ = true;
      dropped.swap(queue_);
    }
    not_empty_.notify_all();
  }

  // The receiver stops taking items; waiting and later sends fail.
  void close_receiver() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    dropped.swap(queue_);
    not_full_.notify_all();
  }

  bool abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  bool abandoned_ = false;
};

}  // namespace sorbix::store::detail
