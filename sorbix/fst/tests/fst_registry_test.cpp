// The builder's node registry against a model of what it caches: buckets of
// a few most-recently-used nodes, emptied whole by clear(). The FST bytes
// depend on every hit and miss, so the registry must answer exactly as the
// model does, through many clears (its generation counter wraps) and with
// nodes large enough to keep their transitions outside the cell.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fst_test_util.h"
#include "raw/registry.h"

namespace {

using sorbix::fst::Transition;
using sorbix::fst::detail::BuilderNode;
using sorbix::fst::detail::Registry;

class Model {
 public:
  Model(std::size_t table_size, std::size_t mru_size) : buckets_(table_size), mru_size_(mru_size) {}

  std::optional<std::uint64_t> find(const BuilderNode& node, std::uint64_t new_addr) {
    auto& bucket = buckets_[Registry::hash(node) % buckets_.size()];
    for (std::size_t i = 0; i < bucket.size(); ++i) {
      if (bucket[i].first == node) {
        auto hit = bucket[i];
        bucket.erase(bucket.begin() + static_cast<std::ptrdiff_t>(i));
        bucket.push_front(hit);
        return hit.second;
      }
    }
    if (bucket.size() == mru_size_) bucket.pop_back();
    bucket.emplace_front(node, new_addr);
    return std::nullopt;
  }

  void clear() {
    for (auto& bucket : buckets_) bucket.clear();
  }

 private:
  std::vector<std::deque<std::pair<BuilderNode, std::uint64_t>>> buckets_;
  std::size_t mru_size_;
};

// Nodes from a small alphabet, so that many repeat: 0 to 4 transitions
// (more than a cell holds inline from 3 on).
BuilderNode random_node(std::uint64_t& state) {
  const auto next = [&state](std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  BuilderNode node;
  node.is_final = next(2) == 1;
  node.final_output = node.is_final ? next(2) : 0;
  const std::size_t n = next(5);
  for (std::size_t i = 0; i < n; ++i) {
    node.trans.push_back(Transition{static_cast<std::uint8_t>('a' + i * 2 + next(2)), next(2), 2 + next(3)});
  }
  return node;
}

TEST(FstRegistry, AnswersAsTheModelThroughClearsAndGenerationWraps) {
  struct Case {
    std::size_t table_size;
    std::size_t mru_size;
  };
  for (const Case c : {Case{7, 2}, Case{1, 3}, Case{13, 1}}) {
    SCOPED_TRACE(testing::Message() << c.table_size << " x " << c.mru_size);
    Registry registry(c.table_size, c.mru_size);
    Model model(c.table_size, c.mru_size);
    std::uint64_t state = c.table_size * 31 + c.mru_size;
    std::uint64_t next_addr = 100;
    std::size_t hits = 0;
    // More clears than the generation counter counts: it wraps once. The
    // nodes cached in round 0 stay in their cells through the empty rounds
    // that follow, and must not be found in round 65,536, when a counter
    // that merely wrapped would be back at their generation.
    for (int round = 0; round < 67'540; ++round) {
      int finds = round > 65'540 ? 3 : 0;
      if (round == 0 || (round >= 65'536 && round <= 65'540)) finds = 200;
      for (int i = 0; i < finds; ++i) {
        const BuilderNode node = random_node(state);
        const auto lookup = registry.find(node);
        const auto expected = model.find(node, next_addr);
        ASSERT_EQ(lookup.found, expected.has_value()) << "round " << round;
        if (lookup.found) {
          ASSERT_EQ(lookup.addr, *expected);
          ++hits;
        } else {
          ASSERT_NE(lookup.cell, nullptr);
          lookup.cell->addr = next_addr;
        }
        ++next_addr;
      }
      registry.clear();
      model.clear();
    }
    EXPECT_GT(hits, 100u);
  }
}

// What finished builders leave behind, seen through the count of live
// registries. Each case fills the spares first (two builders alive at once
// give back two), so it starts from the same state whatever ran before it.
std::size_t fill_spare_registries() {
  {
    auto first = sorbix::fst::FstBuilder::memory();
    auto second = sorbix::fst::FstBuilder::memory();
    for (auto* builder : {&first, &second}) {
      EXPECT_TRUE(builder->insert("ab", 1).has_value());
      EXPECT_TRUE(builder->insert("cd", 2).has_value());
    }
    EXPECT_FALSE(first.finish_into_vec().empty());
    EXPECT_FALSE(second.finish_into_vec().empty());
  }
  return Registry::live_count();
}

TEST(FstSpareRegistries, ThreadsThatStayShareTheProcesssFewSpares) {
  const std::size_t filled = fill_spare_registries();
  // Threads that build and then stay, as the pool's workers do: what they
  // keep for their next builds must not grow with their number.
  constexpr int kThreads = 6;
  std::latch built(kThreads);
  std::latch leave(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      (void)fst_test::build({{"key" + std::to_string(t), 1}, {"other" + std::to_string(t), 2}});
      built.count_down();
      leave.wait();
    });
  }
  built.wait();
  const std::size_t while_threads_stay = Registry::live_count();
  leave.count_down();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(while_threads_stay, filled);
  EXPECT_EQ(Registry::live_count(), filled);
}

TEST(FstSpareRegistries, ARegistryThatGrewManySpillListsIsFreed) {
  const std::size_t filled = fill_spare_registries();
  // Thousands of distinct nodes of three transitions (outputs 0, i, 2i after
  // a four-byte prefix), each held in a cell's spill list.
  fst_test::KeyValues kv;
  for (std::uint32_t i = 1; i <= 5000; ++i) {
    std::string prefix(4, '\0');
    for (int b = 0; b < 4; ++b) prefix[static_cast<std::size_t>(b)] = static_cast<char>(i >> (8 * (3 - b)));
    kv.emplace_back(prefix + "a", 0);
    kv.emplace_back(prefix + "b", i);
    kv.emplace_back(prefix + "c", 2 * i);
  }
  (void)fst_test::build(kv);
  // The builder took a spare and grew it: it is not kept.
  EXPECT_EQ(Registry::live_count(), filled - 1);
}

}  // namespace
