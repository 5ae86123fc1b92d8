#pragma once
// How per-segment work is run: on the calling thread, one item after the
// other, or spread over a pool of named worker threads. Searches map their
// collection over the segments with it; warming maps the warmers.

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sorbix/common/error.h"
#include "sorbix/common/try.h"

namespace sorbix::concurrency {

// A fixed set of worker threads taking tasks from one queue, first in first
// out. Threads are named prefix + index ("sorbix-warm-0", …): these names
// are what the threads are known by, so they are threads of the pool's own
// (ServiceThreads, joined by it), not workers of the process's work pool.
//
// Destroying the pool lets the queued tasks run, then ends the threads. The
// last owner may be released by one of the pool's own tasks (a task holding
// a handle on an object that owns the pool): that thread is then never joined
// (a thread cannot join itself); it finishes the queue and ends on its own.
class ThreadPool {
 public:
  // Starts `num_threads` (at least 1) workers; a failure to start a thread is
  // a SystemError and stops the threads already started.
  static Result<std::shared_ptr<ThreadPool>> create(std::size_t num_threads, const std::string& name_prefix);
  // One thread carrying exactly `name` ("segment_updater").
  static Result<std::shared_ptr<ThreadPool>> create_single(const std::string& name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t num_threads() const noexcept;

  // Runs every task on the pool and returns once all of them have finished.
  // A task that throws leaves its work undone; the others still run.
  void run_scoped(std::vector<std::function<void()>> tasks);

  // Queues one task and returns at once. A task answers through its own
  // channel: one that answers through a FutureResult sends with
  // ResultSender::send_from, which hands what it throws to the waiter. What
  // still escapes a task is dropped, so that the thread goes on with the
  // queue.
  void spawn(std::move_only_function<void()> task);

 private:
  struct State;
  explicit ThreadPool(std::shared_ptr<State> state) noexcept;
  static Result<std::shared_ptr<ThreadPool>> start(std::size_t num_threads,
                                                   const std::function<std::string(std::size_t)>& name_of);
  // Shared with the worker threads, which may outlive the pool (see above).
  std::shared_ptr<State> state_;
};

class Executor {
 public:
  // Work on the calling thread.
  static Executor single_thread() noexcept { return Executor(); }
  // Work on a new pool of `num_threads` threads named prefix + index.
  static Result<Executor> multi_thread(std::size_t num_threads, const std::string& name_prefix);

  bool is_single_thread() const noexcept { return pool_ == nullptr; }

  // Applies `op` to every item and returns the results in item order, or the
  // first error. On one thread the first error stops the loop; on a pool
  // every item runs and the error of the lowest-index failing item is
  // returned; an item whose task ended without a result (it threw) gives
  // InternalError "One of the mapped execution failed.".
  template <class Item, class Op>
    requires std::invocable<Op&, Item&>
  auto map(Op op, std::vector<Item> items) const
      -> Result<std::vector<typename std::invoke_result_t<Op&, Item&>::value_type>> {
    using R = typename std::invoke_result_t<Op&, Item&>::value_type;
    std::vector<R> out;
    out.reserve(items.size());
    if (!pool_) {
      for (auto& item : items) {
        SORBIX_ASSIGN_OR_RETURN(auto&& r, op(item));
        out.push_back(std::move(r));
      }
      return out;
    }
    std::vector<std::optional<Result<R>>> slots(items.size());
    std::vector<std::function<void()>> tasks;
    tasks.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      tasks.emplace_back([&op, &items, &slots, i] { slots[i].emplace(op(items[i])); });
    }
    pool_->run_scoped(std::move(tasks));
    // Errors are returned before a missing result is reported, as a task
    // that failed is more telling than one that never finished.
    bool missing = false;
    for (auto& slot : slots) {
      if (!slot) {
        missing = true;
      } else if (!*slot) {
        return std::unexpected(std::move(slot->error()));
      }
    }
    if (missing) return std::unexpected(SorbixError::internal_error("One of the mapped execution failed."));
    for (auto& slot : slots) out.push_back(std::move(**slot));
    return out;
  }

 private:
  Executor() = default;
  explicit Executor(std::shared_ptr<ThreadPool> pool) noexcept : pool_(std::move(pool)) {}
  std::shared_ptr<ThreadPool> pool_;
};

}  // namespace sorbix::concurrency
