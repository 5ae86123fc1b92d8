/*
 * Runs functions over lists and as queued tasks, and checks their results, errors and shutdown.
 * Executor::map applies a function to the items, with or without a pool, and returns the results
 * in item order or an error; the parameterised tests hold both kinds to the same contract. The
 * ThreadPool tests work one level lower, with spawn(), and use promises to learn that a task has
 * run.
 */
#include "sorbix/concurrency/executor.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace sorbix::concurrency {
namespace {

struct ExecutorCase {
  const char* name;
  std::size_t threads;  // 0: single thread
};

class ExecutorMap : public ::testing::TestWithParam<ExecutorCase> {
 protected:
  // Zero picks the executor without a pool, while 1 builds a pool of one thread, so these are two
  // separate cases. EXPECT is used because ASSERT cannot stand in a function that returns a value.
  Executor make() const {
    if (GetParam().threads == 0) return Executor::single_thread();
    auto e = Executor::multi_thread(GetParam().threads, "test-pool-");
    EXPECT_TRUE(e.has_value());
    return std::move(*e);
  }
};

TEST_P(ExecutorMap, ResultsComeInItemOrder) {
  const Executor executor = make();
  std::vector<int> items;
  for (int i = 0; i < 200; ++i) items.push_back(i);
  // On four threads the items may finish in another order, so results have to be placed by item
  // index, not by completion.
  auto r = executor.map([](int& v) -> Result<int> { return v * v; }, items);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), items.size());
  for (int i = 0; i < 200; ++i) EXPECT_EQ((*r)[static_cast<std::size_t>(i)], i * i);
}

TEST_P(ExecutorMap, EmptyListGivesEmptyResult) {
  auto r = make().map([](int& v) -> Result<int> { return v; }, std::vector<int>{});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST_P(ExecutorMap, AnErrorIsReturned) {
  auto r = make().map(
      [](int& v) -> Result<int> {
        if (v == 3) return std::unexpected(SorbixError::invalid_argument("three"));
        return v;
      },
      std::vector<int>{1, 2, 3, 4, 5});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "An invalid argument was passed: 'three'");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExecutorMap,
                         ::testing::Values(ExecutorCase{"single", 0}, ExecutorCase{"one", 1},
                                           ExecutorCase{"four", 4}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Executor, SingleThreadStopsAtTheFirstError) {
  int calls = 0;
  auto r = Executor::single_thread().map(
      [&](int& v) -> Result<int> {
        ++calls;
        if (v == 2) return std::unexpected(SorbixError::internal_error("stop"));
        return v;
      },
      std::vector<int>{1, 2, 3, 4});
  EXPECT_FALSE(r.has_value());
  // The error at item 2 ends the map, so items 3 and 4 are not visited.
  EXPECT_EQ(calls, 2);
}

TEST(Executor, PoolThreadsCarryTheirNames) {
  auto e = Executor::multi_thread(3, "sorbix-warm-");
  ASSERT_TRUE(e.has_value());
  std::mutex m;
  std::set<std::string> names;
  std::vector<int> items(64, 0);
  auto r = e->map(
      [&](int&) -> Result<int> {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        std::lock_guard lock(m);
        names.insert(buf);
        return 0;
      },
      items);
  ASSERT_TRUE(r.has_value());
  // One thread may take many of the 64 items and another none, so a subset of the three names is
  // accepted.
  for (const auto& n : names) {
    EXPECT_TRUE(n == "sorbix-warm-0" || n == "sorbix-warm-1" || n == "sorbix-warm-2") << n;
  }
}

TEST(Executor, ATaskThatDiesIsReportedAsMissing) {
  auto e = Executor::multi_thread(2, "test-pool-");
  ASSERT_TRUE(e.has_value());
  auto r = e->map(
      [](int& v) -> Result<int> {
        if (v == 1) throw std::runtime_error("task died");
        return v;
      },
      std::vector<int>{0, 1, 2});
  ASSERT_FALSE(r.has_value());
  // The text of the exception does not reach the caller, who learns just that a result is missing.
  EXPECT_EQ(r.error().display(), "Internal error: 'One of the mapped execution failed.'");
}

TEST(ThreadPool, SpawnedTasksRunInQueueOrderOnOneThread) {
  auto pool = ThreadPool::create(1, "test-fifo-");
  ASSERT_TRUE(pool.has_value());
  std::vector<int> order;
  std::promise<void> done;
  for (int i = 0; i < 50; ++i) (*pool)->spawn([&order, i] { order.push_back(i); });
  (*pool)->spawn([&done] { done.set_value(); });
  // The vector has no lock: the single pool thread fills it, and set_value() in the last task
  // makes those writes visible here once wait() returns.
  done.get_future().wait();
  ASSERT_EQ(order.size(), 50U);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(ThreadPool, ATaskThatThrowsLeavesTheThreadServing) {
  auto pool = ThreadPool::create(1, "test-throw-");
  ASSERT_TRUE(pool.has_value());
  std::promise<void> done;
  (*pool)->spawn([] { throw std::runtime_error("task died"); });
  (*pool)->spawn([&done] { done.set_value(); });
  // With one thread in the pool, this task can run only if that thread outlived the exception. The
  // time limit turns a hang into a failure.
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// The owner of a pool can be released on one of the pool's own threads (a
// task holding the last handle on the object that owns the pool). That
// thread must not be joined by itself, and the tasks still queued run.
TEST(ThreadPool, LastOwnerReleasedByItsOwnTask) {
  for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    auto created = ThreadPool::create(threads, "test-self-");
    ASSERT_TRUE(created.has_value());
    std::shared_ptr<ThreadPool> pool = std::move(*created);
    // The handle moves into the task below, so later calls go through this pointer, which stays
    // valid while that task holds the pool.
    ThreadPool* raw = pool.get();
    // Shared with the task: the loop may go on (and the latch on its stack
    // go) while the task is still inside its wait.
    auto released = std::make_shared<std::latch>(1);
    std::promise<void> later_ran;
    raw->spawn([p = std::move(pool), released]() mutable {
      // Keeps the pool alive until the second spawn is done; without the wait, reset() could
      // destroy it before raw is used again. With one thread, the second task is still queued when
      // the destructor starts.
      released->wait();
      p.reset();  // ~ThreadPool on a pool thread
    });
    raw->spawn([&later_ran] { later_ran.set_value(); });
    released->count_down();
    EXPECT_EQ(later_ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace sorbix::concurrency
