#include "sorbix/concurrency/executor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "sorbix/common/service_thread.h"
#include "sorbix/common/try.h"

namespace sorbix::concurrency {

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::deque<std::move_only_function<void()>> queue;
  bool stopping = false;
  std::vector<ServiceThread> threads;

  // The thread keeps the state alive itself: when the pool is released from
  // one of its own tasks, that thread goes on after the pool object is gone.
  static void worker(const std::shared_ptr<State>& self) {
    for (;;) {
      std::move_only_function<void()> task;
      {
        std::unique_lock lock(self->mutex);
        self->work_ready.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
        if (self->queue.empty()) return;
        task = std::move(self->queue.front());
        self->queue.pop_front();
      }
      try {
        task();
      } catch (...) {
        // A task reports through its own channel (a FutureResult's sender
        // carries its exception); a throw must not end the thread and
        // strand the rest of the queue.
      }
      // Released here, on this thread, so that a task's captured handles
      // (possibly the pool's last owner) go before the next task starts.
      task = nullptr;
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work_ready.notify_all();
    // A pool released by one of its own tasks lets that thread go: it
    // finishes the queue and ends by itself.
    for (ServiceThread& t : threads) t.join();
    threads.clear();
  }
};

ThreadPool::ThreadPool(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

ThreadPool::~ThreadPool() {
  if (state_) state_->stop();
}

Result<std::shared_ptr<ThreadPool>> ThreadPool::create(std::size_t num_threads, const std::string& name_prefix) {
  return start(num_threads, [&](std::size_t i) { return fmt::format("{}{}", name_prefix, i); });
}

Result<std::shared_ptr<ThreadPool>> ThreadPool::create_single(const std::string& name) {
  return start(1, [&](std::size_t) { return name; });
}

Result<std::shared_ptr<ThreadPool>> ThreadPool::start(std::size_t num_threads,
                                                      const std::function<std::string(std::size_t)>& name_of) {
  auto state = std::make_shared<State>();
  if (num_threads == 0) num_threads = 1;
  state->threads.reserve(num_threads);
  for (std::size_t i = 0; i < num_threads; ++i) {
    try {
      state->threads.emplace_back(name_of(i), [state] { State::worker(state); });
    } catch (const std::system_error& e) {
      state->stop();
      return std::unexpected(SorbixError::system_error(e.what()));
    }
  }
  return std::shared_ptr<ThreadPool>(new ThreadPool(std::move(state)));
}

std::size_t ThreadPool::num_threads() const noexcept { return state_->threads.size(); }

void ThreadPool::spawn(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(task));
  }
  state_->work_ready.notify_one();
}

void ThreadPool::run_scoped(std::vector<std::function<void()>> tasks) {
  if (tasks.empty()) return;
  std::mutex done_mutex;
  std::condition_variable all_done;
  std::size_t remaining = tasks.size();
  {
    std::lock_guard lock(state_->mutex);
    for (auto& task : tasks) {
      state_->queue.emplace_back([&, t = std::move(task)] {
        try {
          t();
        } catch (...) {
          // The task's result stays missing; the caller reports it.
        }
        std::lock_guard done_lock(done_mutex);
        if (--remaining == 0) all_done.notify_one();
      });
    }
  }
  state_->work_ready.notify_all();
  std::unique_lock lock(done_mutex);
  all_done.wait(lock, [&] { return remaining == 0; });
}

Result<Executor> Executor::multi_thread(std::size_t num_threads, const std::string& name_prefix) {
  SORBIX_ASSIGN_OR_RETURN(auto&& pool, ThreadPool::create(num_threads, name_prefix));
  return Executor(std::move(pool));
}

}  // namespace sorbix::concurrency
