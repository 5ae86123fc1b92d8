#include "sorbix/common/work_pool.h"

#include <pthread.h>

#include <exception>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "sorbix/common/processors.h"
#include "sorbix/common/thread_name.h"

namespace sorbix::work_pool {
namespace detail {

struct Pool {
  explicit Pool(std::size_t capacity_) : capacity(capacity_) { idle.reserve(capacity); }

  // A worker waits on its own condition to be handed a job.
  struct Worker {
    std::condition_variable handed;
    std::move_only_function<void() noexcept> job;
  };

  const std::size_t capacity;
  std::mutex mutex;
  // The idle workers, the one idle last on top: it takes the next job. Its
  // processor is the likeliest to be free still and its caches warm; waking
  // the one idle longest instead sends the job across the machine and,
  // with other processes running, behind them in a queue.
  std::vector<Worker*> idle;
  std::size_t started = 0;
  // The pools a forked child left behind, kept reachable.
  Pool* abandoned = nullptr;
  // Told of every worker that becomes idle; their own lock, so that a
  // listener's call never holds the pool's. Workers freed together call the
  // listeners side by side (shared); adding or removing one waits for the
  // calls in progress (exclusive).
  std::shared_mutex listeners_mutex;
  std::vector<WorkerFreedListener*> listeners;
  std::atomic<std::size_t> num_listeners{0};

  // Workers live as long as the process: the pool is never freed, so a worker
  // blocked at exit touches nothing that static destruction took away.
  void work(Worker& self) noexcept {
    for (;;) {
      std::move_only_function<void() noexcept> job;
      {
        std::unique_lock lock(mutex);
        self.handed.wait(lock, [&] { return self.job != nullptr; });
        job = std::move(self.job);
        self.job = nullptr;
      }
      job();
      // Released before this worker counts as idle again, so that what the
      // job captured goes before its handle's owner can see the pool free.
      job = nullptr;
      {
        std::lock_guard lock(mutex);
        idle.push_back(&self);  // within the capacity reserved
      }
      if (num_listeners.load() != 0) {
        std::shared_lock lock(listeners_mutex);
        for (WorkerFreedListener* listener : listeners) listener->notify_();
      }
    }
  }

  void add(WorkerFreedListener* listener) {
    std::lock_guard lock(listeners_mutex);
    listeners.push_back(listener);
    num_listeners.store(listeners.size());
  }
  void remove(WorkerFreedListener* listener) noexcept {
    std::lock_guard lock(listeners_mutex);
    std::erase(listeners, listener);
    num_listeners.store(listeners.size());
  }

  bool try_start(std::move_only_function<void() noexcept>& job) noexcept {
    std::unique_lock lock(mutex);
    Worker* worker = nullptr;
    if (!idle.empty()) {
      worker = idle.back();
      idle.pop_back();
    } else {
      if (started >= capacity) return false;
      try {
        auto made = std::make_unique<Worker>();
        std::thread thread([this, w = made.get(), n = started] {
          set_current_thread_name("sorbix-work-" + std::to_string(n));
          work(*w);
        });
        thread.detach();
        worker = made.release();
      } catch (const std::exception&) {
        return false;  // no memory or no thread: the caller does the job
      }
      ++started;
    }
    worker->job = std::move(job);
    lock.unlock();
    worker->handed.notify_one();
    return true;
  }
};

}  // namespace detail

namespace {

using detail::Pool;

std::atomic<Pool*> current_pool{nullptr};
Pool* abandoned_pools = nullptr;

// The child of a fork has none of the parent's workers, and the parent's
// pool may have been locked by a thread that does not exist there: it is
// left as it is and a new one is made on first use.
void forget_pool_in_child() noexcept {
  if (Pool* old = current_pool.exchange(nullptr)) {
    old->abandoned = abandoned_pools;
    abandoned_pools = old;
  }
}

Pool& pool() noexcept {
  if (Pool* p = current_pool.load(std::memory_order_acquire)) return *p;
  static std::once_flag registered;
  std::call_once(registered, [] { (void)::pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
  auto* made = new Pool(available_processors());
  Pool* expected = nullptr;
  if (!current_pool.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    delete made;
    return *expected;
  }
  return *made;
}

}  // namespace

std::size_t capacity() noexcept { return pool().capacity; }

bool try_start(std::move_only_function<void() noexcept>& job) noexcept { return pool().try_start(job); }

std::size_t started_workers() noexcept {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.started;
}

WorkerFreedListener::WorkerFreedListener(std::move_only_function<void() noexcept> notify)
    : pool_(pool()), notify_(std::move(notify)) {
  pool_.add(this);
}

WorkerFreedListener::~WorkerFreedListener() { pool_.remove(this); }

}  // namespace sorbix::work_pool
