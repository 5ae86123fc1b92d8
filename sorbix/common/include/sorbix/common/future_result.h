#pragma once
// The one-shot result of a task run on another thread. The task gets a
// ResultSender and sends its outcome once; the caller waits on the
// FutureResult. When the sender is destroyed without sending, wait() yields a
// SystemError with the message given at creation. A FutureResult may also be
// made already failed (the task could not be started) or simply dropped (the
// task still runs; its send is lost). A task that throws instead of sending
// hands its exception over with `send_from`, and wait() rethrows it: the
// waiter learns what went wrong, not only that nothing came.

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "sorbix/common/error.h"
#include "sorbix/common/work_pool.h"

namespace sorbix {

namespace detail {

// The work pool's one-shot state: `done` once the sender sent, threw or
// went; the value only when it sent, the exception only when it threw.
template <class T>
using OneShot = TaskState<Result<T>>;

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
    // Written before the state's lock is taken by `finish`: the waiter reads
    // it only after seeing the end under that lock.
    state_->value.emplace(std::move(result));
    finish(nullptr);
  }

  // Sends what `make` returns, or the exception it throws, which the
  // waiter's wait() then rethrows.
  template <class F>
    requires std::is_invocable_r_v<Result<T>, F&>
  void send_from(F&& make) noexcept {
    try {
      send(std::forward<F>(make)());
    } catch (...) {
      if (state_) finish(std::current_exception());
    }
  }

 private:
  template <class U>
  friend class FutureResult;
  explicit ResultSender(std::shared_ptr<detail::OneShot<T>> state) noexcept : state_(std::move(state)) {}

  void release() noexcept {
    if (state_) finish(nullptr);
  }

  // Unlike a Task's owner, a FutureResult may be gone already: the sender
  // then holds the last reference, which must outlive the state's lock.
  void finish(std::exception_ptr thrown) noexcept {
    auto keep = state_;
    detail::TaskCore::finish(state_, std::move(thrown));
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
    auto state = std::make_shared<detail::OneShot<T>>();
    state->value.emplace(std::unexpected(std::move(error)));
    state->done = true;  // no sender: nothing else sees the state
    return FutureResult(std::move(state), std::string());
  }

  FutureResult(FutureResult&&) noexcept = default;
  FutureResult& operator=(FutureResult&&) noexcept = default;

  // Blocks until the task sent its result, threw (rethrown here) or its
  // sender vanished.
  Result<T> wait() && {
    state_->wait();
    if (state_->error) std::rethrow_exception(state_->error);
    if (!state_->value) return std::unexpected(SorbixError::system_error(std::move(message_)));
    return std::move(*state_->value);
  }

 private:
  FutureResult(std::shared_ptr<detail::OneShot<T>> state, std::string message) noexcept
      : state_(std::move(state)), message_(std::move(message)) {}

  std::shared_ptr<detail::OneShot<T>> state_;
  std::string message_;
};

}  // namespace sorbix
