#pragma once
// The process's one pool of helper threads. Short pieces of work that may run
// beside the caller (a merge's ranges and stored fields, a batch of deletes
// or syncs, a read beside an open) take a worker from it; long-lived threads
// that wait on events for the life of an object keep threads of their own.
//
// The pool starts its workers lazily, one at a time as they are first
// needed, up to the processor count. A job is handed only to a worker that is
// idle at that moment, the one idle last: when none is (all busy, or the
// system refuses another thread), the caller runs the job itself. So a job never waits in a queue
// behind other jobs, and "no thread to be had" has one answer everywhere: the
// work is done on the calling thread. What this guarantees: a job submitted
// from inside another job (nested use) is never left waiting for a worker,
// so the pool itself adds no wait that could close a cycle. It does not
// guard against the jobs' own waits: a helper that blocks on something its
// caller does later (a lock the caller holds, a channel the caller fills
// after joining it) deadlocks as it would on any thread, and a worker blocked
// that way still counts as busy.
//
// A forked child starts a pool of its own on first use; the parent's workers
// do not exist there.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorbix {

namespace work_pool {

// Most workers the pool starts: the processors this process may use.
std::size_t capacity() noexcept;

// Hands `job` to an idle worker (starting one if the pool is below its
// capacity) and returns true; returns false, leaving `job` untouched, when no
// worker can take it now. The job must not throw.
bool try_start(std::move_only_function<void() noexcept>& job) noexcept;

// Workers started so far in this process (for tests and diagnostics).
std::size_t started_workers() noexcept;

namespace detail {
struct Pool;
}

// While it lives, `notify` is called each time a worker of the pool becomes
// idle, on that worker, after it counts as idle: for a caller that waits on
// its own condition and takes a worker as soon as one frees up, instead of
// asking the pool again at intervals. A worker freed while a listener is
// being made may go unseen: ask the pool once after making it. `notify` runs
// outside the pool's lock; it must not block for long nor submit work. The
// listener's end waits for a call in progress, so its owner must not hold
// what `notify` takes then. Workers freed at once call it side by side: it
// must be safe to run on several threads together.
class WorkerFreedListener {
 public:
  explicit WorkerFreedListener(std::move_only_function<void() noexcept> notify);
  ~WorkerFreedListener();
  WorkerFreedListener(const WorkerFreedListener&) = delete;
  WorkerFreedListener& operator=(const WorkerFreedListener&) = delete;

 private:
  friend struct detail::Pool;
  detail::Pool& pool_;
  std::move_only_function<void() noexcept> notify_;
};

}  // namespace work_pool

namespace detail {

struct TaskCore {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr error;

  // Called by the job with its own reference to the state, which goes
  // inside the critical section: the handle's owner, who cannot see `done`
  // before the lock is released, then holds the last reference and frees
  // the result and its exception on its own thread, never the worker while
  // the owner still reads them.
  template <class State>
  static void finish(std::shared_ptr<State>& self, std::exception_ptr e) noexcept {
    TaskCore& core = *self;
    std::lock_guard lock(core.mutex);
    core.error = std::move(e);
    core.done = true;
    core.finished.notify_all();
    self.reset();
  }
  void wait() noexcept {
    std::unique_lock lock(mutex);
    finished.wait(lock, [this] { return done; });
  }
};

template <class T>
struct TaskState : TaskCore {
  std::optional<T> value;
};

template <>
struct TaskState<void> : TaskCore {};

}  // namespace detail

// A piece of work started with `submit`: on a worker when one was idle, else
// on the caller's thread at the first `get`/`wait` (or when the handle goes).
// The handle owns the result; `get` returns it or rethrows what the work
// threw.
//
// Submitted work runs exactly once, whoever ends up running it. A handle
// dropped without `get` (or assigned over) waits for work a worker took, as
// that work may use what the caller's frame holds; work no worker took is run
// there and then, on the dropping thread, so that whether the work happened
// never depends on how busy the pool was at `submit`. That holds during stack
// unwinding too: what the work uses was made before its handle and is still
// alive, and the work's own exception is caught with it and dropped with the
// handle, so the exception that unwinds the frame is the only one that
// leaves. A caller that may give up on work before it starts uses
// `try_submit`, whose work either runs on a worker or not at all.
template <class T>
class Task {
 public:
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
      deferred_ = std::move(other.deferred_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { finish(); }

  // Whether the work went to a worker (false: it runs on the caller).
  bool on_worker() const noexcept { return state_ && !deferred_; }

  // Work that no worker took when it was submitted is offered to the pool
  // again, as a worker may be idle by now; true when it runs on one.
  bool offer() noexcept {
    if (!state_ || !deferred_) return on_worker();
    if (!work_pool::try_start(deferred_)) return false;
    deferred_ = nullptr;
    return true;
  }

  // Waits for the work (running it here if no worker took it); its
  // exception, if any, stays for `get`.
  void wait() noexcept {
    if (!state_) return;
    if (deferred_) {
      auto run = std::move(deferred_);
      deferred_ = nullptr;
      run();
    }
    state_->wait();
  }

  // The work's result; rethrows its exception. Once only.
  T get() {
    wait();
    std::shared_ptr<detail::TaskState<T>> state = std::move(state_);
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
  }

 private:
  template <class F>
  friend auto submit(F&& work) -> Task<std::invoke_result_t<std::decay_t<F>&>>;

  template <class F>
  friend auto try_submit(F&& work) -> std::optional<Task<std::invoke_result_t<std::decay_t<F>&>>>;

  Task(std::shared_ptr<detail::TaskState<T>> state, std::move_only_function<void() noexcept> deferred) noexcept
      : state_(std::move(state)), deferred_(std::move(deferred)) {}

  void finish() noexcept {
    wait();
    state_.reset();
  }
  void cancel_deferred() noexcept {
    deferred_ = nullptr;
    state_.reset();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
  // The job when no worker took it: run by the first wait.
  std::move_only_function<void() noexcept> deferred_;
};

// Starts `work` on an idle worker of the pool, or leaves it to the handle's
// first wait on the caller's thread when none is idle.
template <class F>
auto submit(F&& work) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  auto state = std::make_shared<detail::TaskState<T>>();
  std::move_only_function<void() noexcept> job = [state, fn = std::decay_t<F>(std::forward<F>(work))]() mutable noexcept {
    std::exception_ptr error;
    {
      // What the work captured goes before its handle is told it ended.
      auto run = std::move(fn);
      try {
        if constexpr (std::is_void_v<T>) {
          run();
        } else {
          state->value.emplace(run());
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    detail::TaskCore::finish(state, std::move(error));
  };
  if (work_pool::try_start(job)) return Task<T>(std::move(state), nullptr);
  return Task<T>(std::move(state), std::move(job));
}

// `work` started on an idle worker, or nothing (and `work` not run) when no
// worker is idle: for helpers that only make sense beside the caller.
template <class F>
auto try_submit(F&& work) -> std::optional<Task<std::invoke_result_t<std::decay_t<F>&>>> {
  auto task = submit(std::forward<F>(work));
  if (!task.on_worker()) {
    task.cancel_deferred();
    return std::nullopt;
  }
  return task;
}

// Up to `n` copies of `work` started on workers idle now (fewer, or none,
// when fewer are idle): helpers that wait on the caller, who must never find
// one of them queued. Dropping the handles waits for them but drops what
// they threw: work that can throw runs through run_together, which hands
// the caller the failure.
template <class F>
std::vector<Task<void>> start_helpers(std::size_t n, const F& work) {
  std::vector<Task<void>> helpers;
  helpers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<Task<void>> helper = try_submit(work);
    if (!helper) break;  // asking again would find no worker either
    helpers.push_back(std::move(*helper));
  }
  return helpers;
}

// Runs `piece(state, 0)` … `piece(state, count - 1)`, each once, on the
// calling thread and on up to `max_threads - 1` workers of the pool that are
// idle now, and returns when every piece has ended: for pieces whose results
// go to places of their own (slot i of a vector), which are then in order
// whoever ran them. Each thread taking part makes its own `state` with
// `make_state()` before its first piece (a buffer, a reader), so the pieces
// share nothing but what they are given. With no worker idle every piece
// runs here, in order. A piece that throws, or returns false, ends the
// handing out of pieces (those already running finish); the exception of
// the lowest piece that threw is rethrown once all have ended.
template <class MakeState, class F>
  requires std::is_invocable_v<const MakeState&>
void run_together(std::size_t count, std::size_t max_threads, const MakeState& make_state, F&& piece) {
  if (count == 0) return;
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::size_t failed_at = count;
  std::exception_ptr failure;
  const auto fail = [&](std::size_t i) noexcept {
    std::lock_guard lock(failure_mutex);
    if (i <= failed_at) {
      failed_at = i;
      failure = std::current_exception();
    }
    next.store(count);
  };
  auto work = [&]() noexcept {
    std::size_t i = next.fetch_add(1);
    if (i >= count) return;
    try {
      auto state = make_state();
      for (; i < count; i = next.fetch_add(1)) {
        try {
          if constexpr (std::is_same_v<std::invoke_result_t<F&, decltype(state)&, std::size_t>, bool>) {
            if (!piece(state, i)) next.store(count);
          } else {
            piece(state, i);
          }
        } catch (...) {
          fail(i);
        }
      }
    } catch (...) {
      fail(i);  // no state: the piece taken fails
    }
  };
  const std::size_t wanted = std::min(count, std::max<std::size_t>(max_threads, 1)) - 1;
  std::vector<Task<void>> helpers = start_helpers(wanted, work);
  work();
  for (Task<void>& helper : helpers) helper.wait();
  if (failure) std::rethrow_exception(failure);
}

// The same without a state: `piece(i)`.
template <class F>
void run_together(std::size_t count, std::size_t max_threads, F&& piece) {
  run_together(count, max_threads, [] { return 0; }, [&](int, std::size_t i) { return piece(i); });
}

}  // namespace sorbix
