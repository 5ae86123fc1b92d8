#pragma once
// The one-shot result of a task run on another thread. The task gets a
// ResultSender and sends its outcome once; the caller waits on the
// FutureResult. When the sender is destroyed without sending, wait() yields a
// SystemError with the message given at creation. A FutureResult may also be
// made already failed (the task could not be started) or simply dropped (the
// task still runs; its send is lost).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "sorbix/common/error.h"

namespace sorbix::indexer {

namespace detail {

template <class T>
struct OneShot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result<T>> value;
  bool sender_gone = false;
};

}  // namespace detail

template <class T>
class ResultSender {
 public:
  ResultSender(ResultSender&&) noexcept = default;
  ResultSender& operator=(ResultSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ResultSender(const ResultSender&) = delete;
  ResultSender& operator=(const ResultSender&) = delete;
  ~ResultSender() { release(); }

  void send(Result<T> result) {
    if (!state_) return;
    auto state = std::move(state_);
    {
      std::lock_guard lock(state->mutex);
      state->value.emplace(std::move(result));
      state->sender_gone = true;
    }
    state->ready.notify_all();
  }

 private:
  template <class U>
  friend class FutureResult;
  explicit ResultSender(std::shared_ptr<detail::OneShot<T>> state) noexcept : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
    }
    state->ready.notify_all();
  }

  std::shared_ptr<detail::OneShot<T>> state_;
};

template <class T>
class FutureResult {
 public:
  // An in-progress result and the sending end for the task.
  static std::pair<FutureResult, ResultSender<T>> create(std::string error_message) {
    auto state = std::make_shared<detail::OneShot<T>>();
    return {FutureResult(state, std::move(error_message)), ResultSender<T>(state)};
  }

  // A result that failed before its task started; wait() returns at once.
  static FutureResult failed(SorbixError error) {
    FutureResult f(nullptr, std::string());
    f.failed_.emplace(std::move(error));
    return f;
  }

  FutureResult(FutureResult&&) noexcept = default;
  FutureResult& operator=(FutureResult&&) noexcept = default;

  // Blocks until the task sent its result or its sender vanished.
  Result<T> wait() && {
    if (failed_) return std::unexpected(std::move(*failed_));
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->sender_gone; });
    if (!state_->value) return std::unexpected(SorbixError::system_error(std::move(message_)));
    return std::move(*state_->value);
  }

 private:
  FutureResult(std::shared_ptr<detail::OneShot<T>> state, std::string message) noexcept
      : state_(std::move(state)), message_(std::move(message)) {}

  std::shared_ptr<detail::OneShot<T>> state_;
  std::string message_;
  std::optional<SorbixError> failed_;
};

}  // namespace sorbix::indexer
