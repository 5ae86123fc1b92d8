#include "sorbix/common/work_pool.h"
#include "sorbix/common/ordered_jobs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sorbix {
namespace {

TEST(WorkPool, TaskCarriesItsValueOrItsException) {
  Task<std::string> value = submit([] { return std::string("made on a worker"); });
  EXPECT_EQ(value.get(), "made on a worker");

  Task<int> thrown = submit([]() -> int { throw std::runtime_error("piece failed"); });
  try {
    (void)thrown.get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "piece failed");
  }

  // A handle dropped unread still waits for its work.
  std::atomic<bool> ran{false};
  { Task<void> dropped = submit([&] { ran = true; }); }
  EXPECT_TRUE(ran);
  // ... and swallows what it threw.
  { Task<void> dropped = submit([] { throw std::logic_error("nobody reads this"); }); }
}

TEST(WorkPool, RunTogetherRunsEveryPieceOnce) {
  struct Case {
    std::size_t count;
    std::size_t max_threads;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {5, 0}, {5, 1}, {100, 4}, {100, 64}, {3, 64}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(c.count);
    run_together(c.count, c.max_threads, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << "piece " << i << " of " << c.count << " on " << c.max_threads;
    }
  }
}

// Each thread that takes part makes one state of its own, used by the
// pieces it runs and by no other thread at the same time; a piece that
// returns false ends the handing out, as a failed read does.
TEST(WorkPool, RunTogetherGivesEachThreadItsOwnState) {
  struct Case {
    std::size_t count;
    std::size_t max_threads;
    std::size_t stop_at;  // the piece that returns false (count: none)
  };
  const Case cases[] = {{1, 4, 1}, {40, 1, 40}, {40, 4, 40}, {200, 8, 200}, {200, 8, 0}, {200, 4, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " pieces on " << c.max_threads << ", stop at " << c.stop_at);
    struct Owner {
      std::thread::id thread = std::this_thread::get_id();
      std::atomic<bool> in_use{false};
    };
    std::mutex mutex;
    std::vector<std::unique_ptr<Owner>> states;
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<int> shared_at_once{0};
    run_together(
        c.count, c.max_threads,
        [&] {
          std::lock_guard lock(mutex);
          states.push_back(std::make_unique<Owner>());
          return states.back().get();
        },
        [&](Owner* state, std::size_t i) {
          if (state->thread != std::this_thread::get_id() || state->in_use.exchange(true)) ++shared_at_once;
          ++runs[i];
          std::this_thread::yield();
          state->in_use = false;
          return i != c.stop_at;
        });
    EXPECT_EQ(shared_at_once.load(), 0);
    EXPECT_GE(states.size(), 1u);
    EXPECT_LE(states.size(), std::min(c.count, c.max_threads));
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_LE(runs[i].load(), 1) << "piece " << i;
      // Every piece up to the one that stopped was handed out before it.
      if (i <= c.stop_at) {
        EXPECT_EQ(runs[i].load(), 1) << "piece " << i;
      }
    }
  }
}

TEST(WorkPool, RunTogetherRethrowsTheLowestFailingPieceAfterAllEnded) {
  std::atomic<int> running{0};
  std::atomic<int> max_seen_after{0};
  try {
    run_together(64, 8, [&](std::size_t i) {
      ++running;
      if (i == 7 || i == 9) {
        --running;
        throw std::runtime_error("piece " + std::to_string(i));
      }
      std::this_thread::yield();
      --running;
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // 7 is handed out before 9; a helper may have taken 9 first, but the
    // report names the lowest.
    const std::string what = e.what();
    EXPECT_TRUE(what == "piece 7" || what == "piece 9") << what;
    max_seen_after = running.load();
  }
  // Nothing is still running once the exception is out.
  EXPECT_EQ(max_seen_after.load(), 0);

  // Only one piece fails: it is the one reported.
  try {
    run_together(32, 4, [&](std::size_t i) {
      if (i == 3) throw std::out_of_range("three");
    });
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "three");
  }
}

// Pieces that start pieces of their own, deeper than the pool is wide: a
// worker waiting for a queued job that no worker is free to take would hang.
TEST(WorkPool, NestedUseNeverWaitsForAFreeWorker) {
  std::atomic<int> leaves{0};
  run_together(8, 8, [&](std::size_t) {
    run_together(8, 8, [&](std::size_t) {
      Task<int> inner = submit([&] {
        run_together(4, 4, [&](std::size_t) { ++leaves; });
        return 1;
      });
      EXPECT_EQ(inner.get(), 1);
    });
  });
  EXPECT_EQ(leaves.load(), 8 * 8 * 4);
  EXPECT_LE(work_pool::started_workers(), work_pool::capacity());
}

// Every worker the pool has or can start, each held by a job that only
// waits for its own release.
class HeldWorkers {
 public:
  // A worker just back from an earlier test's job is not yet idle and is
  // waited for.
  HeldWorkers() {
    while (holders_.size() < work_pool::capacity()) {
      auto gate = std::make_unique<std::promise<void>>();
      const std::size_t i = holders_.size();
      std::optional<Task<void>> holder = try_submit([this, i, released = gate->get_future().share()] {
        threads_[i] = std::this_thread::get_id();
        ++holding_;
        released.wait();
      });
      if (holder) {
        gates_.push_back(std::move(gate));
        holders_.push_back(std::move(*holder));
      } else if (holders_.size() == work_pool::started_workers()) {
        break;  // the system refused more threads
      }
    }
    while (holding_.load() < holders_.size()) std::this_thread::yield();
  }
  ~HeldWorkers() { release_all(); }

  std::size_t size() const noexcept { return holders_.size(); }
  // The worker that holder i holds.
  std::thread::id thread(std::size_t i) const noexcept { return threads_[i]; }
  // Lets holder i end and waits for it.
  void release(std::size_t i) {
    if (!gates_[i]) return;
    gates_[i]->set_value();
    gates_[i].reset();
    holders_[i].wait();
  }
  void release_all() {
    for (std::size_t i = 0; i < holders_.size(); ++i) release(i);
  }

 private:
  std::atomic<std::size_t> holding_{0};
  // Written by each holder before it counts in holding_. Sized for every
  // worker first, so a holder never writes while the vector grows.
  std::vector<std::thread::id> threads_ = std::vector<std::thread::id>(work_pool::capacity());
  std::vector<std::unique_ptr<std::promise<void>>> gates_;
  std::vector<Task<void>> holders_;
};

// With every worker busy, work is done on the caller's thread: the same
// answer as when the system refuses a thread.
TEST(WorkPool, BusyPoolRunsWorkOnTheCaller) {
  HeldWorkers held;
  const auto caller = std::this_thread::get_id();
  std::set<std::thread::id> seen;
  std::mutex mutex;
  run_together(16, 8, [&](std::size_t) {
    std::lock_guard lock(mutex);
    seen.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(seen, std::set<std::thread::id>{caller});

  Task<std::thread::id> deferred = submit([] { return std::this_thread::get_id(); });
  EXPECT_FALSE(deferred.on_worker());
  EXPECT_EQ(deferred.get(), caller);
}

// A job goes to the worker that became idle last, whose processor is the
// likeliest to be free and its caches warm, not to the one idle longest.
TEST(WorkPool, TheWorkerIdleLastTakesTheNextJob) {
  HeldWorkers held;
  if (held.size() < 2) GTEST_SKIP() << "needs two workers";
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t freed = 0;
  const work_pool::WorkerFreedListener listener([&]() noexcept {
    {
      std::lock_guard lock(mutex);
      ++freed;
    }
    changed.notify_all();
  });
  // Holder 1's worker goes idle first, then holder 0's.
  for (const std::size_t i : {1u, 0u}) {
    held.release(i);
    std::unique_lock lock(mutex);
    changed.wait(lock, [&, want = i == 1 ? 1u : 2u] { return freed >= want; });
  }
  std::optional<Task<std::thread::id>> next = try_submit([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->get(), held.thread(0));
}

// A caller that waits for a worker hears of each one that frees up, when it
// counts as idle, so it can take it at once; a listener gone hears nothing.
TEST(WorkPool, ListenersHearOfEachWorkerFreed) {
  HeldWorkers held;
  ASSERT_GE(held.size(), 1u);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t freed = 0;
  auto heard = [&] {
    std::lock_guard lock(mutex);
    return freed;
  };
  {
    const work_pool::WorkerFreedListener listener([&]() noexcept {
      {
        std::lock_guard lock(mutex);
        ++freed;
      }
      changed.notify_all();
    });
    EXPECT_FALSE(try_submit([] {}).has_value());
    EXPECT_EQ(heard(), 0u);
    held.release(0);
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return freed > 0; });
    }
    EXPECT_TRUE(try_submit([] {}).has_value());
  }
  const std::size_t before_release = heard();
  held.release_all();
  // A worker calls its listeners after its holder's handle has ended, and
  // takes its next job only once they have been called: holding every
  // worker again means each freed one is past its calls.
  const HeldWorkers again;
  EXPECT_EQ(heard(), before_release);
}

// Workers freed at once call a listener side by side, not one after the
// other: each call here waits until two run together.
TEST(WorkPool, WorkersFreedTogetherCallListenersSideBySide) {
  HeldWorkers held;
  if (held.size() < 2) GTEST_SKIP() << "needs two workers";
  // The calls in progress, the most seen at once, and whether calls still
  // wait for company (those of later frees do not).
  struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t inside = 0, most = 0;
    bool waiting = true;
  } calls;
  const work_pool::WorkerFreedListener listener([&calls]() noexcept {
    std::unique_lock lock(calls.mutex);
    if (!calls.waiting) return;
    calls.most = std::max(calls.most, ++calls.inside);
    calls.changed.notify_all();
    // Calls made one at a time would wait here for ever: the first call
    // holds up the second.
    calls.changed.wait(lock, [&] { return calls.most >= 2 || !calls.waiting; });
    --calls.inside;
  });
  held.release(0);
  held.release(1);
  {
    std::unique_lock lock(calls.mutex);
    calls.changed.wait(lock, [&] { return calls.most >= 2; });
    calls.waiting = false;
  }
  calls.changed.notify_all();
  held.release_all();
  const HeldWorkers again;  // every call has returned
  EXPECT_EQ(calls.most, 2u);
}

// With no worker to take it, submitted work runs once on the thread that
// drops its handle, also while an exception unwinds that thread's frame; the
// work's own exception goes with the handle and the caller's goes on.
TEST(WorkPool, WorkNoWorkerTookRunsWhenItsHandleIsDropped) {
  HeldWorkers held;
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran;
  {
    Task<void> dropped = submit([&] { ran.push_back(std::this_thread::get_id()); });
    ASSERT_FALSE(dropped.on_worker());
    EXPECT_TRUE(ran.empty());
  }
  EXPECT_EQ(ran, std::vector<std::thread::id>{caller});
  try {
    Task<void> unwound = submit([&] {
      ran.push_back(std::this_thread::get_id());
      throw std::logic_error("the work's own failure");
    });
    ASSERT_FALSE(unwound.on_worker());
    throw std::runtime_error("the caller's failure");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the caller's failure");
  }
  EXPECT_EQ(ran, (std::vector<std::thread::id>{caller, caller}));
}

// A stream's jobs, recorded as they start: which, on which thread, how many
// takes the caller had begun, and how many jobs ran at once.
struct JobLog {
  std::mutex mutex;
  std::vector<std::size_t> started;
  std::vector<std::size_t> takes_at_start;
  std::set<std::thread::id> threads;
  std::atomic<std::size_t> takes{0};
  std::atomic<std::size_t> running{0};
  std::atomic<std::size_t> most_running{0};

  std::size_t job(std::size_t k) {
    const std::size_t now = ++running;
    for (std::size_t most = most_running.load(); now > most && !most_running.compare_exchange_weak(most, now);) {
    }
    {
      std::lock_guard lock(mutex);
      started.push_back(k);
      takes_at_start.push_back(takes.load());
      threads.insert(std::this_thread::get_id());
    }
    for (int i = 0; i < 20; ++i) std::this_thread::yield();
    --running;
    return k * 3 + 1;
  }
};

// Results come back in the order the jobs were added, each job run once;
// the workers stay within the stream's limits: how many at once, how far
// ahead of the caller (in jobs or in bytes), or one job at a time.
TEST(OrderedJobs, ResultsComeBackInOrderWithinTheLimits) {
  struct Case {
    const char* name;
    std::size_t jobs;
    OrderedJobs<std::size_t>::Limits limits;
    bool weighed;        // each job weighs 10 bytes, running or done
    std::size_t ahead;   // most jobs started ahead of the caller's take
  };
  constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
  const Case cases[] = {
      {"one job", 1, {.workers = 4}, false, kAny},
      {"no workers", 30, {.workers = 0}, false, 1},
      {"one worker", 60, {.workers = 1}, false, kAny},
      {"many workers", 200, {.workers = 8}, false, kAny},
      {"two ahead", 200, {.workers = 8, .ahead = 2}, false, 2},
      {"one ahead", 100, {.workers = 4, .ahead = 1}, false, 1},
      {"bytes for three", 200, {.workers = 8, .bytes = 25}, true, 3},
      {"jobs before bytes", 200, {.workers = 8, .ahead = 2, .bytes = 1000}, true, 2},
      {"one at a time", 200, {.workers = 4, .one_at_a_time = true}, false, kAny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobLog log;
    std::vector<std::size_t> got;
    {
      OrderedJobs<std::size_t>::Weigh weigh;
      if (c.weighed) weigh = [](std::size_t, const std::size_t*) -> std::uint64_t { return 10; };
      OrderedJobs<std::size_t> jobs(c.limits, [] { return std::monostate(); }, weigh);
      for (std::size_t k = 0; k < c.jobs; ++k) jobs.push([&log, k](std::monostate&) { return log.job(k); });
      EXPECT_EQ(jobs.pending(), c.jobs);
      for (std::size_t k = 0; k < c.jobs; ++k) {
        ++log.takes;
        got.push_back(jobs.take());
      }
      EXPECT_EQ(jobs.pending(), 0u);
    }
    ASSERT_EQ(got.size(), c.jobs);
    for (std::size_t k = 0; k < c.jobs; ++k) EXPECT_EQ(got[k], k * 3 + 1) << "result " << k;
    std::vector<std::size_t> sorted = log.started;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t k = 0; k < c.jobs; ++k) ASSERT_EQ(sorted[k], k) << "each job runs once";
    // The workers plus the caller, who runs the job it takes next when no
    // worker has started it.
    EXPECT_LE(log.most_running.load(), c.limits.one_at_a_time ? 1 : c.limits.workers + 1);
    if (c.limits.one_at_a_time) {
      EXPECT_EQ(log.started, sorted) << "started in order";
    }
    for (std::size_t i = 0; i < log.started.size(); ++i) {
      const std::size_t k = log.started[i], takes = log.takes_at_start[i];
      // Job k may start once the caller has taken all but `ahead` of those
      // before it; the one it takes next always may.
      if (c.ahead != kAny && k >= takes) {
        EXPECT_LT(k - takes, c.ahead) << "job " << k;
      }
    }
  }
}

// With every worker busy, the caller runs each job as it takes it, in order:
// the stream never waits for a worker.
TEST(OrderedJobs, BusyPoolRunsEveryJobOnTheCaller) {
  HeldWorkers held;
  JobLog log;
  OrderedJobs<std::size_t> jobs({.workers = 4, .ahead = 2});
  for (std::size_t k = 0; k < 20; ++k) jobs.push([&log, k](std::monostate&) { return log.job(k); });
  for (std::size_t k = 0; k < 20; ++k) EXPECT_EQ(jobs.take(), k * 3 + 1);
  EXPECT_EQ(log.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  std::vector<std::size_t> in_order(20);
  for (std::size_t k = 0; k < 20; ++k) in_order[k] = k;
  EXPECT_EQ(log.started, in_order);
}

// Each thread that runs jobs makes its own state, once: the caller's goes
// with the stream.
TEST(OrderedJobs, EachThreadMakesItsOwnState) {
  std::atomic<int> made{0};
  std::atomic<int> shared{0};
  struct Owner {
    std::thread::id thread = std::this_thread::get_id();
    int uses = 0;
  };
  OrderedJobs<int, Owner> jobs({.workers = 3}, [&] {
    ++made;
    return Owner();
  });
  for (int k = 0; k < 100; ++k) {
    jobs.push([&shared, k](Owner& own) {
      if (own.thread != std::this_thread::get_id()) ++shared;
      ++own.uses;
      return k;
    });
  }
  for (int k = 0; k < 100; ++k) EXPECT_EQ(jobs.take(), k);
  EXPECT_EQ(shared.load(), 0);
  EXPECT_GE(made.load(), 1);
}

// A job that throws hands its exception to the take of that job, after the
// results before it; the jobs after it still come back, run by the caller
// when no worker has taken them.
TEST(OrderedJobs, AnExceptionReachesTheTakeOfItsJob) {
  for (const std::size_t workers : {0u, 1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    OrderedJobs<int> jobs({.workers = workers, .ahead = 3});
    for (int k = 0; k < 12; ++k) {
      jobs.push([k](std::monostate&) {
        if (k == 5) throw std::runtime_error("job 5 failed");
        return k;
      });
    }
    for (int k = 0; k < 5; ++k) EXPECT_EQ(jobs.take(), k);
    try {
      (void)jobs.take();
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "job 5 failed");
    }
    for (int k = 6; k < 12; ++k) EXPECT_EQ(jobs.take(), k);
  }
}

// Jobs that run streams of their own, deeper than the pool is wide, on
// every worker and the caller: none waits for a worker.
TEST(OrderedJobs, NestedUseNeverWaitsForAFreeWorker) {
  const auto inner = [](int depth, auto& self) -> int {
    if (depth == 0) return 1;
    OrderedJobs<int> jobs({.workers = 8, .ahead = 4});
    for (int k = 0; k < 4; ++k) jobs.push([depth, &self](std::monostate&) { return self(depth - 1, self); });
    int sum = 0;
    for (int k = 0; k < 4; ++k) sum += jobs.take();
    return sum;
  };
  EXPECT_EQ(inner(4, inner), 4 * 4 * 4 * 4);
}

// A stream dropped with jobs left: those not started never run, one a
// worker runs ends before the drop does, and what it threw goes with it.
TEST(OrderedJobs, DropRunsNoMoreJobsAndWaitsForTheRunningOnes) {
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> first_started{false};
  std::atomic<bool> first_ended{false};
  std::atomic<int> ran{0};
  std::thread releaser([&] {
    started.get_future().wait();
    release.set_value();
  });
  {
    // One ahead: only the first job may start before the caller takes it.
    OrderedJobs<int> jobs({.workers = 1, .ahead = 1});
    jobs.push([&, released = release.get_future().share()](std::monostate&) -> int {
      first_started = true;
      started.set_value();
      released.wait();
      first_ended = true;
      throw std::runtime_error("nobody takes this");
    });
    for (int k = 0; k < 10; ++k) {
      jobs.push([&](std::monostate&) {
        ++ran;
        return 0;
      });
    }
  }
  // No worker was idle: the first job never started either.
  if (!first_started) started.set_value();
  releaser.join();
  EXPECT_EQ(first_ended.load(), first_started.load());
  EXPECT_EQ(ran.load(), 0);
}

TEST(ForkedWorkPool, ChildStartsItsOwnWorkers) {
  // The parent's pool has workers (and may be busy) when it forks. The fork
  // waits until the busy worker is only waiting: a thread of the parent
  // caught inside the allocator (still starting, say) would leave its lock
  // taken in the child, which a real program never forks into either.
  std::promise<void> release, running;
  std::shared_future<void> released = release.get_future().share();
  std::future<void> is_running = running.get_future();
  Task<void> busy = submit([released, &running] {
    running.set_value();
    released.wait();
  });
  ASSERT_GE(work_pool::started_workers(), 1u);
  ASSERT_TRUE(busy.on_worker());
  is_running.wait();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    std::atomic<int> ran{0};
    run_together(16, 4, [&](std::size_t) { ++ran; });
    if (ran != 16) status |= 1;
    Task<int> on_worker = submit([] { return 42; });
    if (work_pool::capacity() > 0 && !on_worker.on_worker()) status |= 2;
    if (on_worker.get() != 42) status |= 4;
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  release.set_value();
  busy.get();
}

}  // namespace
}  // namespace sorbix
