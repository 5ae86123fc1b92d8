#include "sorbix/indexer/delete_queue.h"

#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sorbix::indexer {
namespace {

DeleteOperation op(Opstamp opstamp) { return DeleteOperation{opstamp, nullptr}; }

std::vector<Opstamp> drain(DeleteCursor& cursor) {
  std::vector<Opstamp> out;
  while (const DeleteOperation* o = cursor.get()) {
    out.push_back(o->opstamp);
    EXPECT_TRUE(cursor.advance());
  }
  EXPECT_FALSE(cursor.advance());
  return out;
}

TEST(DeleteQueue, ANewCursorSeesUnpublishedOperationsButNotPublishedOnes) {
  DeleteQueue queue;
  queue.push(op(1));
  queue.push(op(2));
  queue.push(op(3));
  DeleteCursor first = queue.cursor();
  DeleteCursor copy = first;
  EXPECT_EQ(drain(first), (std::vector<Opstamp>{1, 2, 3}));
  DeleteCursor late = queue.cursor();  // after the publication
  EXPECT_EQ(late.get(), nullptr);
  EXPECT_EQ(drain(copy), (std::vector<Opstamp>{1, 2, 3}));  // copies are independent
  queue.push(op(4));
  EXPECT_EQ(drain(late), (std::vector<Opstamp>{4}));
  EXPECT_EQ(drain(first), (std::vector<Opstamp>{4}));
  EXPECT_EQ(drain(copy), (std::vector<Opstamp>{4}));
}

TEST(DeleteQueue, GetDoesNotMoveAndSkipToStopsAtTheTarget) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  EXPECT_EQ(cursor.get(), nullptr);
  for (Opstamp s : {2, 4, 6, 8}) queue.push(op(s));
  ASSERT_NE(cursor.get(), nullptr);
  EXPECT_EQ(cursor.get()->opstamp, 2U);
  EXPECT_EQ(cursor.get()->opstamp, 2U);
  cursor.skip_to(5);
  ASSERT_NE(cursor.get(), nullptr);
  EXPECT_EQ(cursor.get()->opstamp, 6U);
  cursor.skip_to(6);  // at or above: stays
  EXPECT_EQ(cursor.get()->opstamp, 6U);
  cursor.skip_to(100);
  EXPECT_EQ(cursor.get(), nullptr);
}

// Random pushes and reads by several cursors, created at random moments:
// each sees exactly the operations pushed after the publication point it
// started from, once and in push order. Compared against a model that
// tracks which pushes were published when each cursor was made.
TEST(DeleteQueue, RandomCursorsAgainstAModel) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 20; ++round) {
    DeleteQueue queue;
    std::vector<Opstamp> pushed;
    std::size_t published = 0;  // pushes already moved into blocks
    struct Reader {
      DeleteCursor cursor;
      std::size_t next;  // index in `pushed` of the next operation it must see
    };
    std::vector<Reader> readers;
    Opstamp stamp = 0;
    for (int step = 0; step < 300; ++step) {
      const unsigned action = rng() % 4;
      if (action == 0 || readers.empty()) {
        readers.push_back(Reader{queue.cursor(), published});
      } else if (action == 1) {
        pushed.push_back(stamp);
        queue.push(op(stamp++));
      } else {
        Reader& r = readers[rng() % readers.size()];
        const std::size_t n = rng() % 4;
        for (std::size_t i = 0; i < n; ++i) {
          // Reaching the end of the published blocks publishes every
          // pending operation.
          if (r.next == published) published = pushed.size();
          const DeleteOperation* o = r.cursor.get();
          if (r.next == pushed.size()) {
            EXPECT_EQ(o, nullptr);
            break;
          }
          ASSERT_NE(o, nullptr);
          EXPECT_EQ(o->opstamp, pushed[r.next]);
          r.cursor.advance();
          ++r.next;
        }
        if (rng() % 8 == 0) readers.erase(readers.begin() + static_cast<std::ptrdiff_t>(rng() % readers.size()));
      }
    }
    for (Reader& r : readers) {
      std::vector<Opstamp> expected(pushed.begin() + static_cast<std::ptrdiff_t>(r.next), pushed.end());
      EXPECT_EQ(drain(r.cursor), expected);
    }
  }
}

TEST(DeleteQueue, ConcurrentPushesAndReaders) {
  DeleteQueue queue;
  std::vector<DeleteCursor> cursors;
  for (int i = 0; i < 3; ++i) cursors.push_back(queue.cursor());
  constexpr Opstamp kCount = 3000;
  std::thread producer([&] {
    for (Opstamp s = 0; s < kCount; ++s) queue.push(op(s));
  });
  std::vector<std::thread> consumers;
  for (auto& c : cursors) {
    consumers.emplace_back([&c] {
      Opstamp expected = 0;
      while (expected < kCount) {
        if (const DeleteOperation* o = c.get()) {
          ASSERT_EQ(o->opstamp, expected);
          c.advance();
          ++expected;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  producer.join();
  for (auto& t : consumers) t.join();
}

TEST(DeleteQueue, ALongChainIsReleasedWithoutDeepRecursion) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  {
    DeleteCursor walker = cursor;
    for (Opstamp s = 0; s < 200000; ++s) {
      queue.push(op(s));
      walker.get();  // one block per operation
      walker.advance();
    }
  }
  // `cursor` holds the head of a 200,000-block chain; releasing it must not
  // overflow the stack.
}

}  // namespace
}  // namespace sorbix::indexer
