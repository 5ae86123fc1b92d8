#include "sorbix/common/work_pool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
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

// Helpers whose work can throw: their caller hears of the first failure,
// and only once every helper has ended.
TEST(WorkPool, JoinHelpersRethrowsAfterEveryHelperEnded) {
  join_helpers({});
  std::atomic<int> ran{0};
  join_helpers(start_helpers(3, [&] { ++ran; }));
  EXPECT_LE(ran.load(), 3);

  std::atomic<int> turn{0};
  std::atomic<int> ended{0};
  std::vector<Task<void>> helpers = start_helpers(4, [&] {
    const int mine = turn++;
    std::this_thread::yield();
    ++ended;
    if (mine % 2 == 1) throw std::runtime_error("helper " + std::to_string(mine));
  });
  const std::size_t started = helpers.size();
  try {
    join_helpers(std::move(helpers));
    EXPECT_LT(started, 2u) << "a helper's exception was dropped";
  } catch (const std::runtime_error& e) {
    EXPECT_GE(started, 2u);
    EXPECT_EQ(std::string_view(e.what()).substr(0, 7), "helper ");
    EXPECT_EQ(ended.load(), static_cast<int>(started));
  }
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
