/*
 * Checks the two primitives through which indexing threads coordinate: a shared counter that hands
 * out opstamps, and a one-shot future paired with a sender. The counter tests pin down the exact
 * numbers given out, first on one thread and then under contention. The future tests follow one
 * result from the sender to wait(), covering each way it can end: a value, an error sent, a sender
 * dropped unsent, a future dropped first, or an exception thrown by the task.
 */
#include "sorbix/indexer/stamper.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sorbix/concurrency/executor.h"
#include "sorbix/indexer/future_result.h"

namespace sorbix::indexer {
namespace {

TEST(Stamper, ReturnsTheValueBeforeTheIncrement) {
  const Stamper stamper(41);
  EXPECT_EQ(stamper.stamp(), 41U);
  EXPECT_EQ(stamper.stamp(), 42U);
  const Stamper copy = stamper;  // copies share the counter
  EXPECT_EQ(copy.stamp(), 43U);
  EXPECT_EQ(stamper.peek(), 44U);
  // Reserves 44, 45 and 46 in one step and returns the first of them, so the next single stamp is
  // 47.
  EXPECT_EQ(stamper.stamps(3), 44U);
  EXPECT_EQ(stamper.stamp(), 47U);
}

TEST(Stamper, ConcurrentStampsAreDistinctAndDense) {
  const Stamper stamper(0);
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  // Sized up front so that each thread appends only to its own inner vector, with no lock needed.
  std::vector<std::vector<Opstamp>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[static_cast<std::size_t>(t)].push_back(stamper.stamp());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<Opstamp> all;
  for (const auto& v : taken) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  // With 4 * 5000 stamps sorted, a duplicate or a gap would shift some value away from its index.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
}

TEST(FutureResult, YieldsWhatWasSentFromAnotherThread) {
  auto [future, sender] = FutureResult<int>::create("lost");
  std::thread t([s = std::move(sender)]() mutable { s.send(7); });
  auto r = std::move(future).wait();
  t.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

TEST(FutureResult, ASenderDroppedUnsentGivesTheMessage) {
  auto [future, sender] = FutureResult<void>::create("A segment_updater future did not succeed.");
  { auto dropped = std::move(sender); }
  // The sender died at the end of the block above without sending, so the wait ends with the
  // message given to create().
  auto r = std::move(future).wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), SorbixErrorKind::SystemError);
  EXPECT_EQ(*r.error().text(), "A segment_updater future did not succeed.");
}

TEST(FutureResult, FailedBeforeStartAndErrorsSent) {
  auto failed = FutureResult<int>::failed(SorbixError::system_error("Segment updater killed"));
  auto r = std::move(failed).wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*r.error().text(), "Segment updater killed");

  auto [future, sender] = FutureResult<int>::create("lost");
  // An error that is sent keeps its own kind; "lost" is only for a sender that vanishes.
  sender.send(std::unexpected(SorbixError::invalid_argument("bad")));
  auto e = std::move(future).wait();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), SorbixErrorKind::InvalidArgument);
}

// Nobody waits: the value sent is freed at the send, not kept by the
// state the two ends shared.
TEST(FutureResult, DroppingTheFutureLosesTheSendQuietly) {
  auto [future, sender] = FutureResult<std::shared_ptr<int>>::create("lost");
  { auto dropped = std::move(future); }
  auto sent = std::make_shared<int>(3);
  const std::weak_ptr<int> seen = sent;
  sender.send(std::move(sent));
  // The sender is still alive here, so expiry shows that its end of the shared state holds no copy
  // either.
  EXPECT_TRUE(seen.expired());
}

// A task on the updater's kind of pool that throws instead of answering:
// its waiter gets that exception, not the message of a vanished sender.
TEST(FutureResult, ATaskThatThrowsHandsItsExceptionToTheWaiter) {
  auto pool = concurrency::ThreadPool::create_single("segment_updater");
  ASSERT_TRUE(pool.has_value());
  auto [future, sender] = FutureResult<int>::create("A segment_updater future did not succeed.");
  (*pool)->spawn([s = std::move(sender)]() mutable {
    s.send_from([]() -> Result<int> { throw std::length_error("segment list too long"); });
  });
  try {
    (void)std::move(future).wait();
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "segment list too long");
  }

  // Here the answer is sent before anyone waits, on the same thread, and must be kept until wait()
  // collects it.
  auto [answered, answer] = FutureResult<int>::create("lost");
  answer.send_from([]() -> Result<int> { return 5; });
  auto r = std::move(answered).wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
}

}  // namespace
}  // namespace sorbix::indexer
