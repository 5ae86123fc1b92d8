#pragma once
// A stream of jobs run beside the caller, whose results it takes back in the
// order the jobs were added: parsing files ahead of an indexer, encoding the
// ranges of a merge ahead of the thread that appends them, compressing a
// store's blocks while the writer fills the next ones.
//
// Workers come from the work pool, only when one is idle (never queued), up
// to `Limits::workers` at once; the job the caller takes next runs on the
// caller's thread when no worker has started it (jobs one at a time: nor is
// on its way to it, already handed to the stream), so the stream never
// waits for a worker, nested use included. While the caller waits for a job that a
// worker runs, a worker freed elsewhere is taken for the jobs behind it.
// A worker takes the jobs in order, stays while the limits hold the next one
// back (the caller's takes move them) and goes back to the pool when no job
// is left.
//
// A job that throws hands its exception to the caller's take of it, and no
// job after it goes to a worker any more (those the caller takes run on its
// thread). Dropping the stream hands no more jobs out: the jobs not started
// never run, those running on workers are waited for, and results not taken
// go with their exceptions.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "sorbix/common/work_pool.h"

namespace sorbix {

template <class T, class State = std::monostate>
class OrderedJobs {
 public:
  using Job = std::move_only_function<T(State&)>;

  struct Limits {
    // Most workers taken at once.
    std::size_t workers = 1;
    // Most jobs started but not yet taken, the one the caller takes next
    // always allowed: how far the workers run ahead of the caller.
    std::size_t ahead = std::numeric_limits<std::size_t>::max();
    // Most bytes ahead of the caller, as `weigh` counts them (the job the
    // caller takes next is always allowed).
    std::uint64_t bytes = std::numeric_limits<std::uint64_t>::max();
    // The jobs run one after another in the order added, as on one thread
    // (for jobs that write in turn to one output).
    bool one_at_a_time = false;
  };

  // What job k counts against `Limits::bytes`: `weigh(k, nullptr)` from its
  // start until it ends, `weigh(k, &result)` from then until it is taken.
  using Weigh = std::function<std::uint64_t(std::size_t k, const T* result)>;
  // Called once by each thread that runs jobs (the caller's at its first).
  using MakeState = std::move_only_function<State() const>;

  explicit OrderedJobs(Limits limits, MakeState make_state = [] { return State(); }, Weigh weigh = nullptr)
      : core_(std::make_shared<Core>(limits, std::move(make_state), std::move(weigh))) {}
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;
  ~OrderedJobs() { core_->stop(); }

  // Adds a job behind the others, on an idle worker at once when the limits
  // let it start now.
  void push(Job job) {
    {
      std::lock_guard lock(core_->mutex);
      core_->slots.emplace_back().job = std::move(job);
    }
    core_->changed.notify_all();
    core_->start_workers(core_);
  }

  // Jobs added and not yet taken.
  std::size_t pending() const {
    std::lock_guard lock(core_->mutex);
    return core_->slots.size();
  }

  // The result of the oldest job not yet taken, run here when no worker has
  // started it; rethrows what the job threw. At least one job must be pending.
  T take() { return core_->take(core_); }

 private:
  struct Slot {
    Job job;                   // until a thread starts it
    bool started = false;
    bool done = false;
    std::optional<T> value{};
    std::exception_ptr error{};
    std::uint64_t bytes = 0;  // counted in Core::bytes_ahead
  };

  struct Core {
    Core(Limits l, MakeState make, Weigh w) : limits(l), make_state(std::move(make)), weigh(std::move(w)) {}

    const Limits limits;
    const MakeState make_state;
    const Weigh weigh;
    mutable std::mutex mutex;  // guards what follows
    std::condition_variable changed;
    std::deque<Slot> slots;  // from the oldest job not taken
    std::size_t taken = 0;   // jobs taken: slots[0] is job `taken`
    std::size_t next = 0;    // the next job to start, counted from slots[0]
    std::size_t running = 0;
    std::size_t workers = 0;     // taken from the pool and not yet back
    std::size_t on_workers = 0;  // jobs running on them
    std::uint64_t bytes_ahead = 0;
    bool failed = false;  // a job threw: workers take no more
    bool stopping = false;
    bool worker_freed = false;
    std::optional<State> own_state;  // the caller's, used only on its thread
    std::optional<work_pool::WorkerFreedListener> listener;

    // Whether the next job may start now (on a worker when `worker`).
    bool may_start(bool worker) const {
      if (stopping || next >= slots.size() || (worker && failed)) return false;
      if (limits.one_at_a_time && running != 0) return false;
      if (next == 0) return true;
      if (next >= limits.ahead) return false;
      return !weigh || bytes_ahead < limits.bytes;
    }

    // Whether the caller runs the job it takes next: no thread has started
    // it and, for jobs one at a time, no worker is on its way to it (one
    // started for the stream and not at a job takes it as soon as it runs;
    // the caller would only take the job off it, and then the next, while
    // it produced none). Jobs side by side gain a thread when it does.
    bool caller_runs_next() const {
      return next == 0 && may_start(false) && (!limits.one_at_a_time || workers == on_workers || failed);
    }

    // Starts job `next` under the lock; the caller runs it without.
    std::pair<std::size_t, Job> start_next(std::unique_lock<std::mutex>&) {
      const std::size_t i = next++;
      Slot& slot = slots[i];
      slot.started = true;
      ++running;
      if (weigh) {
        slot.bytes = weigh(taken + i, nullptr);
        bytes_ahead += slot.bytes;
      }
      return {taken + i, std::move(slot.job)};
    }

    // Runs job k and records its end; the lock is dropped meanwhile.
    void run(std::unique_lock<std::mutex>& lock, std::size_t k, Job job, State& state) {
      lock.unlock();
      std::optional<T> value;
      std::exception_ptr error;
      {
        // What the job holds goes before its end is seen.
        Job held = std::move(job);
        try {
          value.emplace(held(state));
        } catch (...) {
          error = std::current_exception();
        }
      }
      lock.lock();
      Slot& slot = slots[k - taken];
      --running;
      slot.done = true;
      bytes_ahead -= slot.bytes;
      slot.bytes = weigh && value ? weigh(k, &*value) : 0;
      bytes_ahead += slot.bytes;
      slot.value = std::move(value);
      if (error) failed = true;
      slot.error = std::move(error);
      changed.notify_all();
    }

    static void work(const std::shared_ptr<Core>& self) noexcept {
      Core& core = *self;
      for (bool made = true;;) {
        {
          std::optional<State> state;
          try {
            state.emplace(Made{core.make_state});
          } catch (...) {
            made = false;
          }
          std::unique_lock lock(core.mutex);  // released before the state goes
          while (state) {
            core.changed.wait(lock, [&] { return core.may_start(true) || core.stopping || core.failed ||
                                                 core.next >= core.slots.size(); });
            if (!core.may_start(true)) break;
            ++core.on_workers;
            auto [k, job] = core.start_next(lock);
            core.run(lock, k, std::move(job), *state);
            --core.on_workers;
          }
        }
        // A job added while this worker was leaving, still counted, saw no
        // need for another: it is taken here.
        std::lock_guard lock(core.mutex);
        if (!made || !core.may_start(true)) {
          --core.workers;
          core.changed.notify_all();
          return;
        }
      }
    }

    // Workers for the jobs that may start, as many as the pool has idle and
    // the limits allow, and no more than the jobs not started. On the
    // caller's thread only.
    void start_workers(const std::shared_ptr<Core>& self) {
      for (;;) {
        {
          std::lock_guard lock(mutex);
          if (workers >= limits.workers || !may_start(true) || workers - on_workers >= slots.size() - next) return;
          ++workers;
        }
        std::move_only_function<void() noexcept> job = [self]() noexcept { work(self); };
        if (!work_pool::try_start(job)) {
          std::lock_guard lock(mutex);
          --workers;
          changed.notify_all();
          return;
        }
      }
    }

    T take(const std::shared_ptr<Core>& self) {
      std::unique_lock lock(mutex);
      while (!slots.front().done) {
        if (caller_runs_next()) {
          if (!own_state) {
            // Only this thread uses its state: made without the lock.
            lock.unlock();
            own_state.emplace(Made{make_state});
            lock.lock();
            continue;
          }
          auto [k, job] = start_next(lock);
          run(lock, k, std::move(job), *own_state);
          break;
        }
        // A worker runs the job taken next: the jobs behind it get workers
        // freed meanwhile.
        if (workers < limits.workers && may_start(true)) {
          if (!listener) {
            lock.unlock();
            listener.emplace([this]() noexcept {
              {
                std::lock_guard guard(mutex);
                worker_freed = true;
              }
              changed.notify_all();
            });
            lock.lock();
          }
          worker_freed = false;
          lock.unlock();
          start_workers(self);
          lock.lock();
        }
        changed.wait(lock, [&] {
          return slots.front().done || caller_runs_next() ||
                 (worker_freed && workers < limits.workers && may_start(true));
        });
      }
      Slot slot = std::move(slots.front());
      slots.pop_front();
      ++taken;
      if (next > 0) --next;
      bytes_ahead -= slot.bytes;
      lock.unlock();
      changed.notify_all();
      start_workers(self);
      if (slot.error) std::rethrow_exception(slot.error);
      return std::move(*slot.value);
    }

    // No more jobs go out; those running on workers are waited for.
    void stop() noexcept {
      std::deque<Slot> dropped;  // freed outside the lock
      {
        std::unique_lock lock(mutex);
        stopping = true;
        changed.notify_all();
        changed.wait(lock, [&] { return workers == 0; });
        dropped.swap(slots);
      }
      listener.reset();
      own_state.reset();
    }
  };

  // Makes the state in place, from the factory's return.
  struct Made {
    const MakeState& make;
    operator State() const { return make(); }
  };

  std::shared_ptr<Core> core_;
};

}  // namespace sorbix
