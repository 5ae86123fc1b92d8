#pragma once
// A bounded first-in first-out channel between threads, any number of
// senders and receivers. Sender and Receiver are handles: copies share the
// channel and count as one more sender or receiver.
//
//  - send waits while `capacity` items are queued; it fails (the item is
//    dropped) once every receiver is gone.
//  - recv waits while the queue is empty; it yields nothing once every
//    sender is gone and the queue is drained.
//  - Sender::abandon ends the channel for everyone at once: pending items
//    are dropped, receivers see the end immediately and can tell it from a
//    normal end (Receiver::abandoned).
//  - Releasing the last receiver drops the pending items and wakes the
//    senders.
// Each item goes to exactly one receiver.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sorbix::concurrency {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<T> queue;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  bool abandoned = false;
};

// The handle counting shared by Sender (kSender) and Receiver: copies count
// one more holder, release (close) counts one less, and the last holder of a
// side wakes the other side.
template <class T, bool kSender>
class ChannelHandle {
 public:
  ChannelHandle() = default;
  ChannelHandle(const ChannelHandle& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++holders(*state_);
    }
  }
  ChannelHandle& operator=(const ChannelHandle& other) {
    if (this != &other) {
      ChannelHandle copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  ChannelHandle(ChannelHandle&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelHandle& operator=(ChannelHandle&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelHandle() { close(); }

  // Releases this handle. The last sender ends the channel after its queue;
  // the last receiver drops the queued items and makes every send fail.
  // Idempotent.
  void close() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> dropped;  // destroyed outside the lock
    bool last = false;
    {
      std::lock_guard lock(state->mutex);
      last = --holders(*state) == 0;
      if (last && !kSender) dropped.swap(state->queue);
    }
    if (!last) return;
    if constexpr (kSender) {
      state->not_empty.notify_all();
    } else {
      state->not_full.notify_all();
    }
  }

  bool is_closed() const noexcept { return state_ == nullptr; }

 protected:
  explicit ChannelHandle(std::shared_ptr<ChannelState<T>> state) noexcept : state_(std::move(state)) {}
  static std::size_t& holders(ChannelState<T>& state) noexcept {
    if constexpr (kSender) {
      return state.senders;
    } else {
      return state.receivers;
    }
  }
  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender : public detail::ChannelHandle<T, true> {
  using Base = detail::ChannelHandle<T, true>;

 public:
  Sender() = default;

  // False when no receiver is left (or the channel was abandoned, or this
  // handle is closed); the item is dropped.
  bool send(T item) {
    auto* state = this->state_.get();
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    state->not_full.wait(
        lock, [&] { return state->queue.size() < state->capacity || state->receivers == 0 || state->abandoned; });
    if (state->receivers == 0 || state->abandoned) return false;
    state->queue.push_back(std::move(item));
    lock.unlock();
    state->not_empty.notify_one();
    return true;
  }

  // Ends the channel for every handle: queued items are dropped, receivers
  // see the end at once, sends fail. Releases this handle.
  void abandon() noexcept {
    auto* state = this->state_.get();
    if (!state) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state->mutex);
      state->abandoned = true;
      dropped.swap(state->queue);
    }
    state->not_empty.notify_all();
    state->not_full.notify_all();
    this->close();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) noexcept : Base(std::move(state)) {}
};

template <class T>
class Receiver : public detail::ChannelHandle<T, false> {
  using Base = detail::ChannelHandle<T, false>;

 public:
  Receiver() = default;

  // The next item; nothing once every sender is gone and the queue is
  // drained, at once when the channel was abandoned or this handle closed.
  std::optional<T> recv() {
    auto* state = this->state_.get();
    if (!state) return std::nullopt;
    std::unique_lock lock(state->mutex);
    state->not_empty.wait(lock, [&] { return !state->queue.empty() || state->senders == 0 || state->abandoned; });
    if (state->queue.empty()) return std::nullopt;
    T item = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    state->not_full.notify_one();
    return item;
  }

  // Waits at most `timeout` for recv to have something to return at once:
  // an item, or the end of the channel. False when the time ran out first.
  template <class Rep, class Period>
  bool wait_ready_for(std::chrono::duration<Rep, Period> timeout) {
    auto* state = this->state_.get();
    if (!state) return true;
    std::unique_lock lock(state->mutex);
    return state->not_empty.wait_for(
        lock, timeout, [&] { return !state->queue.empty() || state->senders == 0 || state->abandoned; });
  }

  // True when the channel ended through Sender::abandon.
  bool abandoned() const {
    auto* state = this->state_.get();
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    return state->abandoned;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) noexcept : Base(std::move(state)) {}
};

// A new channel holding at most `capacity` items (at least 1), with one
// sender and one receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace sorbix::concurrency
