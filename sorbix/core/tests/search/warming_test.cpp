// Warmers of the index reader: which threads run them, and the clean-up of
// what they keep once a generation is released.

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "process_threads.h"
#include "search_fixture.h"

namespace sorbix::search_testing {
namespace {

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

using sorbix::testing::process_thread_names;

struct RecordingWarmer final : reader::Warmer {
  std::mutex mutex;
  std::condition_variable collected;  // after each garbage collection
  std::vector<std::uint64_t> warmed;
  std::vector<std::string> threads;
  std::set<pid_t> tids;
  std::vector<std::set<std::uint64_t>> collections;
  bool fail = false;

  Status warm(const search::Searcher& searcher) override {
    std::lock_guard lock(mutex);
    warmed.push_back(searcher.generation().generation_id);
    threads.push_back(current_thread_name());
    tids.insert(::gettid());
    if (fail) return std::unexpected(SorbixError::internal_error("warming failed"));
    return {};
  }
  void garbage_collect(std::span<const std::shared_ptr<const index::SearcherGeneration>> live) override {
    std::lock_guard lock(mutex);
    std::set<std::uint64_t> ids;
    for (const auto& g : live) ids.insert(g->generation_id);
    collections.push_back(std::move(ids));
    collected.notify_all();
  }
};

// A reader reloaded by hand that runs `warmers` on up to `threads` threads.
auto warmed_reader(SearchIndex& idx, std::vector<std::weak_ptr<reader::Warmer>> warmers, std::size_t threads) {
  auto builder = idx.index().reader_builder().reload_policy(ReloadPolicy::Manual);
  builder.warmers(std::move(warmers)).num_warming_threads(threads);
  return builder.build();
}

TEST(Warming, NoWarmerStartsNoThread) {
  SearchIndex idx;
  idx.commit_segments({{body_doc("a")}});
  auto reader = idx.index().reader_builder().reload_policy(ReloadPolicy::Manual).build();
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->reload().has_value());
  for (const auto& name : process_thread_names()) EXPECT_NE(name.rfind("sorbix-warm-", 0), 0u) << name;
}

TEST(Warming, OneWarmerRunsOnTheCallingThreadTwoOnAPoolOfTwo) {
  SearchIndex idx;
  auto one = std::make_shared<RecordingWarmer>();
  auto reader = warmed_reader(idx, {one}, 4);
  ASSERT_TRUE(reader.has_value());
  ASSERT_EQ(one->threads.size(), 1u);
  EXPECT_EQ(one->threads[0], current_thread_name());

  auto a = std::make_shared<RecordingWarmer>();
  auto b = std::make_shared<RecordingWarmer>();
  auto reader2 = warmed_reader(idx, {a, b}, 4);
  ASSERT_TRUE(reader2.has_value());
  const std::set<std::string> pool{"sorbix-warm-0", "sorbix-warm-1"};
  ASSERT_EQ(a->threads.size(), 1u);
  ASSERT_EQ(b->threads.size(), 1u);
  EXPECT_TRUE(pool.contains(a->threads[0])) << a->threads[0];
  EXPECT_TRUE(pool.contains(b->threads[0])) << b->threads[0];

  // A warmer that fails fails the reload; the searcher stays.
  const auto before = reader->searcher();
  one->fail = true;
  auto failed = reader->reload();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(*failed.error().text(), "warming failed");
  EXPECT_EQ(reader->searcher().inner(), before.inner());
}

TEST(Warming, DeadGenerationsAreCollected) {
  SearchIndex idx;
  auto warmer = std::make_shared<RecordingWarmer>();
  auto builder = idx.index().reader_builder().reload_policy(ReloadPolicy::Manual);
  builder.warmers({warmer});
  auto reader = builder.build();
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->reload().has_value());  // generation 0 is released
  // The collector's next round tells the warmer what is still alive.
  std::unique_lock lock(warmer->mutex);
  warmer->collected.wait(lock, [&] { return !warmer->collections.empty(); });
  EXPECT_EQ(warmer->warmed, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(warmer->collections.back(), (std::set<std::uint64_t>{1}));
  EXPECT_TRUE(process_thread_names().contains("sorbix-warm-gc"));
}

// The collector belongs to its reader and ends when the reader goes; the
// warmings of one reader share one executor instead of a pool each.
TEST(Warming, TheCollectorEndsWithItsReaderAndWarmingsShareOnePool) {
  SearchIndex idx;
  const auto collectors = [] { return process_thread_names().count("sorbix-warm-gc"); };
  const std::size_t before = collectors();
  auto a = std::make_shared<RecordingWarmer>();
  auto b = std::make_shared<RecordingWarmer>();
  {
    auto reader = warmed_reader(idx, {a, b}, 2);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(collectors(), before + 1);
    ASSERT_TRUE(reader->reload().has_value());
    ASSERT_TRUE(reader->reload().has_value());
  }
  std::set<pid_t> tids = a->tids;
  tids.insert(b->tids.begin(), b->tids.end());
  EXPECT_LE(tids.size(), 2u) << "three warmings ran on the same two threads";
  // Joined when the reader went; the system may show the task a moment longer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (collectors() != before) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the collector outlived its reader";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace
}  // namespace sorbix::search_testing
