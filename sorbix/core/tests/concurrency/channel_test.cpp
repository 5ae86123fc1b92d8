#include "concurrency/channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sorbix::concurrency {
namespace {

TEST(Channel, ItemsComeOutInOrderAndTheEndFollowsTheLastSender) {
  auto [tx, rx] = bounded_channel<int>(4);
  Sender<int> tx2 = tx;
  std::thread producer([s = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s.send(i));
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rx.recv(), i);
  producer.join();  // one sender left: the channel has not ended
  ASSERT_TRUE(tx2.send(100));
  tx2.close();
  EXPECT_EQ(rx.recv(), 100);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_FALSE(rx.abandoned());
}

TEST(Channel, SendFailsOnceEveryReceiverIsGoneAndWakesABlockedSender) {
  auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)));
  std::thread blocked([&] { EXPECT_FALSE(tx.send(std::make_unique<int>(2))); });
  Receiver<std::unique_ptr<int>> rx2 = rx;
  rx.close();
  rx2.close();
  blocked.join();
  EXPECT_FALSE(tx.send(std::make_unique<int>(3)));
}

TEST(Channel, AbandonDropsPendingItemsAndEndsEveryReceiverAtOnce) {
  auto [tx, rx] = bounded_channel<int>(8);
  Sender<int> other = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  tx.abandon();
  EXPECT_EQ(rx.recv(), std::nullopt);  // another sender remains, yet the channel has ended
  EXPECT_TRUE(rx.abandoned());
  EXPECT_FALSE(other.send(3));
}

// Several producers and consumers: every item reaches exactly one consumer.
TEST(Channel, ManyProducersManyConsumersDeliverEachItemOnce) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  auto [tx, rx] = bounded_channel<int>(16);
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> received(3);
  for (auto& out : received) {
    threads.emplace_back([r = rx, &out]() mutable {
      while (auto v = r.recv()) out.push_back(*v);
    });
  }
  rx.close();
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([s = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(s.send(p * kPerProducer + i));
    });
  }
  tx.close();
  for (auto& t : threads) t.join();
  std::vector<int> all;
  for (const auto& out : received) {
    // Items of one producer keep their order at each consumer.
    for (std::size_t i = 1; i < out.size(); ++i) {
      if (out[i] / kPerProducer == out[i - 1] / kPerProducer) {
        EXPECT_LT(out[i - 1], out[i]);
      }
    }
    all.insert(all.end(), out.begin(), out.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  for (int i = 0; i < kProducers * kPerProducer; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], i);
}

// wait_ready_for says whether recv would return at once: with an item
// queued, once the channel ended (last sender gone, abandoned) or the
// handle is closed; a live empty channel times out, and a send from another
// thread ends the wait early.
TEST(Channel, WaitReadyForTellsWhetherRecvWouldReturnAtOnce) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    void (*set_up)(Sender<int>&, Receiver<int>&);
    bool ready;
  };
  const Case cases[] = {
      {"empty and live", [](Sender<int>&, Receiver<int>&) {}, false},
      {"an item queued", [](Sender<int>& tx, Receiver<int>&) { ASSERT_TRUE(tx.send(1)); }, true},
      {"last sender gone", [](Sender<int>& tx, Receiver<int>&) { tx.close(); }, true},
      {"abandoned", [](Sender<int>& tx, Receiver<int>&) { tx.abandon(); }, true},
      {"receiver closed", [](Sender<int>&, Receiver<int>& rx) { rx.close(); }, true},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = bounded_channel<int>(2);
    c.set_up(tx, rx);
    EXPECT_EQ(rx.wait_ready_for(20ms), c.ready) << c.name;
  }
  auto [tx, rx] = bounded_channel<int>(2);
  std::thread producer([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(s.send(7));
  });
  EXPECT_TRUE(rx.wait_ready_for(60s));
  EXPECT_EQ(rx.recv(), 7);
  producer.join();
}

TEST(Channel, ClosedHandlesNeitherSendNorReceive) {
  auto [tx, rx] = bounded_channel<int>(2);
  Sender<int> moved = std::move(tx);
  EXPECT_TRUE(tx.is_closed());  // NOLINT(bugprone-use-after-move): a moved-from handle is closed
  EXPECT_FALSE(tx.send(1));
  EXPECT_TRUE(moved.send(1));
  Receiver<int> r2 = std::move(rx);
  EXPECT_EQ(rx.recv(), std::nullopt);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(r2.recv(), 1);
}

}  // namespace
}  // namespace sorbix::concurrency
