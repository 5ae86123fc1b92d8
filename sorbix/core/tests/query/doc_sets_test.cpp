// The doc sets that need no postings: bit sets, all documents, nothing, and
// the constant-score wrapper, against a plain list of documents.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "query/bitset_doc_set.h"
#include "sorbix/query/scorer.h"

namespace sorbix::query {
namespace {

// The tests keep the inserted values below max_value, which is an exclusive limit here.
BitSet bitset_of(std::uint32_t max_value, std::initializer_list<std::uint32_t> docs) {
  BitSet b = BitSet::with_max_value(max_value);
  for (auto d : docs) b.insert(d);
  return b;
}

AliveBitSet alive_without(std::uint32_t max_doc, std::initializer_list<std::uint32_t> deleted) {
  // Starts with every document alive and removes the deleted ones, so the list names deletions,
  // not survivors.
  BitSet b = BitSet::with_max_value_and_full(max_doc);
  for (auto d : deleted) b.remove(d);
  return AliveBitSet::from_bitset(b);
}

std::vector<DocId> drain(DocSet& docs) {
  std::vector<DocId> out;
  // Starts from the current document, so a doc set that was moved earlier yields its remainder. It
  // is used up afterwards.
  for (DocId d = docs.doc(); d != TERMINATED; d = docs.advance()) out.push_back(d);
  return out;
}

std::vector<std::size_t> block_sizes(DocSet& docs) {
  std::vector<std::size_t> sizes;
  DocBuffer buffer{};
  for (;;) {
    // The closing 0 is recorded too. It is the only sign of the end when the last block is full:
    // 128 documents give 64, 64, 0.
    sizes.push_back(docs.fill_buffer(buffer));
    if (sizes.back() == 0) return sizes;
  }
}

TEST(BitSetDocSet, EmptySets) {
  for (std::uint32_t max_value : {0u, 1u, 200u}) {
    BitSetDocSet docs(BitSet::with_max_value(max_value));
    EXPECT_EQ(docs.doc(), TERMINATED);
    DocBuffer buffer{};
    EXPECT_EQ(docs.fill_buffer(buffer), 0u);
    EXPECT_EQ(docs.advance(), TERMINATED);
    EXPECT_EQ(docs.size_hint(), 0u);
  }
}

TEST(BitSetDocSet, WordBoundaries) {
  // 63 and 64 sit on either side of a 64-bit word boundary, and 128 to 191 is a whole word without
  // a member that the walk has to cross to reach 200.
  auto make = [] { return BitSetDocSet(bitset_of(256, {0, 63, 64, 200})); };
  auto all = make();
  EXPECT_EQ(drain(all), (std::vector<DocId>{0, 63, 64, 200}));
  // Read after the set was drained, so the hint covers the whole set and not what is left.
  EXPECT_EQ(all.size_hint(), 4u);
  struct Seek {
    DocId target, expected;
  };
  // 201 lies in the same word as 200 but after it, so the lower bits of that word must be ignored.
  // 256 is the limit itself and TERMINATED lies far beyond it; both must end the walk without
  // reading a word that does not exist.
  for (const Seek& s : {Seek{65, 200}, Seek{63, 63}, Seek{0, 0}, Seek{64, 64}, Seek{201, TERMINATED},
                        Seek{256, TERMINATED}, Seek{TERMINATED, TERMINATED}}) {
    auto docs = make();
    EXPECT_EQ(docs.seek(s.target), s.expected) << s.target;
    EXPECT_EQ(docs.doc(), s.expected);
  }
  auto docs = make();
  EXPECT_EQ(docs.count(alive_without(256, {64})), 3u);
  auto rest = make();
  rest.advance();
  // One advance has passed document 0, so 63, 64 and 200 are left: the count starts at the current
  // document.
  EXPECT_EQ(rest.count_including_deleted(), 3u);
}

// Random sets against std::set, mixing advance, seek and fill_buffer.
TEST(BitSetDocSet, RandomWalksMatchASortedSet) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t max_value = rng() % 700;
    BitSet bits = BitSet::with_max_value(max_value);
    std::set<DocId> model;
    const int density = 1 + rng() % 10;
    for (std::uint32_t d = 0; d < max_value; ++d) {
      // The two draws together keep between about 7% and 67% of the values, so both sparse and
      // crowded words occur.
      if (static_cast<int>(rng() % 10) < density && rng() % 3 != 0) {
        bits.insert(d);
        model.insert(d);
      }
    }
    BitSetDocSet docs(std::move(bits));
    auto expected = model.begin();
    auto expect_at = [&] {
      ASSERT_EQ(docs.doc(), expected == model.end() ? TERMINATED : *expected) << "round " << round;
    };
    expect_at();
    while (docs.doc() != TERMINATED) {
      switch (rng() % 3) {
        case 0:
          docs.advance();
          ++expected;
          break;
        case 1: {
          // The offset can be 0, a seek to the current document that must not move, and it can
          // also lead past max_value, which must end the walk.
          const DocId target = docs.doc() + rng() % 150;
          docs.seek(target);
          expected = model.lower_bound(target);
          break;
        }
        default: {
          DocBuffer buffer{};
          const std::size_t n = docs.fill_buffer(buffer);
          // fill_buffer hands out documents from the current one on and leaves the set on the
          // next, so the model iterator moves by the same n.
          for (std::size_t i = 0; i < n; ++i, ++expected) ASSERT_EQ(buffer[i], *expected);
          // A block shorter than the buffer is allowed only at the end of the set, since callers
          // may take it as the end.
          ASSERT_TRUE(n == BLOCK_BUFFER_LEN || expected == model.end());
        }
      }
      expect_at();
    }
  }
}

TEST(AllScorer, BlocksAndCounts) {
  AllScorer all(100);
  EXPECT_EQ(block_sizes(all), (std::vector<std::size_t>{64, 36, 0}));
  AllScorer exact(128);
  EXPECT_EQ(block_sizes(exact), (std::vector<std::size_t>{64, 64, 0}));
  AllScorer none(0);
  EXPECT_EQ(none.doc(), TERMINATED);
  EXPECT_EQ(none.count_including_deleted(), 0u);
  AllScorer ten(10);
  // Ten documents less three deleted ones. Counting walks the scorer to its end, which the next
  // check confirms.
  EXPECT_EQ(ten.count(alive_without(10, {1, 4, 9})), 7u);
  EXPECT_EQ(ten.doc(), TERMINATED);
  AllScorer rest(10);
  rest.seek(6);
  // Documents 6 to 9 remain after the seek, so the count is 4 and not 10.
  EXPECT_EQ(rest.count_including_deleted(), 4u);
  AllScorer walk(70);
  EXPECT_EQ(drain(walk).size(), 70u);
}

TEST(ConstScorer, ForwardsTheInnerDocSetAndScoresItsConstant) {
  ConstScorer<AllScorer> scorer(AllScorer(5), 2.5f);
  std::vector<std::pair<DocId, Score>> seen;
  weight_loops::for_each(scorer, [&](DocId d, Score s) { seen.emplace_back(d, s); });
  ASSERT_EQ(seen.size(), 5u);
  for (DocId d = 0; d < 5; ++d) EXPECT_EQ(seen[d], (std::pair<DocId, Score>{d, 2.5f}));
}

TEST(WeightLoops, EmptyAndFullBlocks) {
  EmptyScorer empty;
  int calls = 0;
  weight_loops::for_each_no_score(empty, [&](std::span<const DocId> block) {
    ++calls;
    EXPECT_TRUE(block.empty());
  });
  // An empty scorer still causes one call, with an empty block, so a callback must accept that.
  EXPECT_EQ(calls, 1);
  weight_loops::for_each(empty, [&](DocId, Score) { FAIL(); });

  // The loop stops after the first block shorter than 64. 65 documents give blocks of 64 and 1,
  // two calls, while 64 documents need a further empty block to show the end, also two calls.
  for (auto [n, expected_calls] : {std::pair{64u, 2}, std::pair{128u, 3}, std::pair{65u, 2}}) {
    ConstScorer<AllScorer> all(AllScorer(n), 1.0f);
    std::vector<std::size_t> sizes;
    weight_loops::for_each_no_score(all, [&](std::span<const DocId> block) { sizes.push_back(block.size()); });
    EXPECT_EQ(static_cast<int>(sizes.size()), expected_calls) << n;
  }

  ConstScorer<AllScorer> flat(AllScorer(20), 3.0f);
  weight_loops::for_each_pruning(flat, 3.0f, [&](DocId, Score s) -> Score {
    ADD_FAILURE() << "a score equal to the threshold is not passed";
    return s;
  });
}

}  // namespace
}  // namespace sorbix::query
