/*
 * Checks which segments a log merge policy puts together, judged by their document counts alone.
 * An inventory turns lists of counts into segment metas with random ids, the policy answers with
 * candidates made of ids, and levels_as_docs turns these back into counts that the tables can
 * state. compute_merge_candidates sorts the segments by size before it forms levels, while
 * compute_merge_candidates_in_order keeps the given order and joins neighbours only. NoMergePolicy
 * is the counterpart that gives no candidates.
 */
#include "sorbix/indexer/merge_policy.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace sorbix::indexer {
namespace {

class LogMergePolicyTest : public ::testing::Test {
 protected:
  // Segments of the given live-document counts (no deletes).
  std::vector<SegmentMeta> segments(std::initializer_list<std::uint32_t> docs) {
    std::vector<SegmentMeta> out;
    for (std::uint32_t d : docs) out.push_back(inventory_->new_segment_meta(SegmentId::generate_random(), d));
    return out;
  }
  // Ids are random, so expectations are written as counts and each id is looked up in metas. An id
  // that is not there adds nothing, which shows up as a level that is too short. The counts are
  // max_doc, so deleted documents are included.
  static std::vector<std::vector<std::uint32_t>> levels_as_docs(const std::vector<MergeCandidate>& candidates,
                                                                const std::vector<SegmentMeta>& metas) {
    std::vector<std::vector<std::uint32_t>> out;
    for (const auto& c : candidates) {
      std::vector<std::uint32_t> level;
      for (const SegmentId& id : c.segment_ids) {
        for (const auto& m : metas) {
          if (m.id() == id) level.push_back(m.max_doc());
        }
      }
      out.push_back(level);
    }
    return out;
  }

  std::shared_ptr<SegmentInventory> inventory_ = SegmentInventory::create();
};

// In index order a level is a run of neighbours: a segment of another size
// between two groups splits them, sizes may rise as well as fall within a
// level, and an oversized segment ends the run.
TEST_F(LogMergePolicyTest, InOrderLevelsAreRunsOfNeighbours) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> docs;
    std::vector<std::vector<std::uint32_t>> expected;
  };
  // One million is below the limit of 10,000,000, so such a segment takes part but forms a level
  // of its own beside small ones; the next size is one document above the limit and is left out of
  // merging altogether.
  const std::uint32_t big = 1'000'000;
  const std::uint32_t huge = 10'000'001;
  // These run with the default policy, where a run needs eight segments. Counts up to 10,000 are
  // treated alike, so 100 and 9,000 share a level. In the split cases there are eight small
  // segments in all, but only four on each side. A long run is divided into as many groups of at
  // least eight as fit: 15 gives one, 16 gives two, and 26 gives three, of 8, 9 and 9.
  const Case cases[] = {
      {"seven small", {100, 100, 100, 100, 100, 100, 100}, {}},
      {"eight small", {100, 200, 300, 100, 100, 100, 100, 9'000}, {{100, 200, 300, 100, 100, 100, 100, 9'000}}},
      {"split by a big one", {100, 100, 100, 100, big, 100, 100, 100, 100}, {}},
      {"rising within a level", {20'000, 25'000, 30'000, 33'000, 20'000, 21'000, 22'000, 23'000},
       {{20'000, 25'000, 30'000, 33'000, 20'000, 21'000, 22'000, 23'000}}},
      {"big first, small run after", {big, 10, 10, 10, 10, 10, 10, 10, 10}, {{10, 10, 10, 10, 10, 10, 10, 10}}},
      {"oversized ends the run", {10, 10, 10, 10, huge, 10, 10, 10, 10}, {}},
      {"two runs", {10, 10, 10, 10, 10, 10, 10, 10, big, 5, 5, 5, 5, 5, 5, 5, 5},
       {{10, 10, 10, 10, 10, 10, 10, 10}, {5, 5, 5, 5, 5, 5, 5, 5}}},
      {"fifteen stay one merge", std::vector<std::uint32_t>(15, 7),
       {std::vector<std::uint32_t>(15, 7)}},
      {"sixteen merge as two halves", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}}},
      {"a long level merges in groups of neighbours", std::vector<std::uint32_t>(26, 3),
       {std::vector<std::uint32_t>(8, 3), std::vector<std::uint32_t>(9, 3), std::vector<std::uint32_t>(9, 3)}},
  };
  for (const Case& c : cases) {
    std::vector<SegmentMeta> metas;
    for (std::uint32_t d : c.docs) metas.push_back(inventory_->new_segment_meta(SegmentId::generate_random(), d));
    const auto found = LogMergePolicy().compute_merge_candidates_in_order(metas);
    EXPECT_EQ(levels_as_docs(found, metas), c.expected) << c.name;
    // Every candidate lists neighbours in their order.
    for (const auto& candidate : found) {
      auto first = std::find_if(metas.begin(), metas.end(),
                                [&](const SegmentMeta& m) { return m.id() == candidate.segment_ids.front(); });
      // Stops here if the id is unknown, because the loop below indexes from this iterator.
      ASSERT_NE(first, metas.end());
      for (std::size_t k = 0; k < candidate.segment_ids.size(); ++k) {
        // Compares ids as well, since in a run of equal counts, such as fifteen sevens, the
        // comparison of counts above could not show a wrong order.
        EXPECT_EQ(first[static_cast<std::ptrdiff_t>(k)].id(), candidate.segment_ids[k]) << c.name;
      }
    }
  }
  // Eight segments of one document would be enough for the log policy to merge.
  EXPECT_TRUE(NoMergePolicy().compute_merge_candidates_in_order(segments({1, 1, 1, 1, 1, 1, 1, 1})).empty());
}

// The exact text also pins the default settings that other tests here count on, such as eight
// segments and a layer floor of 10,000, so changing a default has to be followed here.
TEST_F(LogMergePolicyTest, DebugNamesEveryFieldInOrder) {
  EXPECT_EQ(LogMergePolicy().debug(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, min_layer_size: 10000, "
            "level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
  EXPECT_EQ(NoMergePolicy().debug(), "NoMergePolicy");
}

// The expected counts stand in the policy's sorted order, largest first, not in the order of docs.
// min_num_segments replaces the default of 8, so that short lists can show where levels begin and
// end.
struct LevelCase {
  const char* name;
  std::vector<std::uint32_t> docs;
  std::size_t min_num_segments;
  std::vector<std::vector<std::uint32_t>> expected;  // candidate levels, as document counts
};

TEST_F(LogMergePolicyTest, LevelsTable) {
  // A level reaches down from its largest segment by a factor of 2^0.75, about 1.6818, with counts
  // under 10,000 raised to 10,000 first. Hence 16,817 still shares a level with 10,000 (the border
  // is about 16,817.9) and 16,818 does not. In the four-level case 900,000 is within reach of
  // 1,000,000, while 100,000 and 20,000 each stand alone and so give no candidate; 5,000 and 1,000
  // both count as 10,000 and go together.
  const std::vector<LevelCase> cases = {
      {"seven small: nothing", {100, 100, 100, 100, 100, 100, 100}, 8, {}},
      {"eight small: one", {100, 100, 100, 100, 100, 100, 100, 100}, 8, {{100, 100, 100, 100, 100, 100, 100, 100}}},
      {"empty input", {}, 8, {}},
      {"oversized only", {10'000'001, 10'000'001}, 2, {}},
      {"exactly the limit takes part", {10'000'000, 10'000'000}, 2, {{10'000'000, 10'000'000}}},
      // Levels {1e6, 9e5}, {1e5}, {2e4}, {5e3, 1e3}: shown with a threshold of 2.
      {"four levels", {1000, 100'000, 5000, 1'000'000, 20'000, 900'000}, 2, {{1'000'000, 900'000}, {5000, 1000}}},
      {"four levels, default threshold", {1000, 100'000, 5000, 1'000'000, 20'000, 900'000}, 8, {}},
      // Sorted by max_doc: a level opened by a larger segment above the
      // floor keeps smaller ones within 2^0.75.
      {"small sizes share the floor", {9000, 1, 10'000, 500}, 4, {{10'000, 9000, 500, 1}}},
      {"just outside a level", {16'818, 10'000}, 2, {}},
      {"just inside a level", {16'817, 10'000}, 2, {{16'817, 10'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SegmentMeta> metas;
    for (std::uint32_t d : c.docs) metas.push_back(inventory_->new_segment_meta(SegmentId::generate_random(), d));
    LogMergePolicy policy;
    policy.set_min_num_segments(c.min_num_segments);
    EXPECT_EQ(levels_as_docs(policy.compute_merge_candidates(metas), metas), c.expected);
  }
}

TEST_F(LogMergePolicyTest, CandidateIdsFollowTheSortWithStableTies) {
  auto metas = segments({100, 300, 100, 200, 100, 300, 100, 100});
  auto candidates = LogMergePolicy().compute_merge_candidates(metas);
  ASSERT_EQ(candidates.size(), 1U);
  // The 300s come first, then the 200, then the 100s, with equal counts in input order. Ids are
  // compared because counts could not tell the ties apart.
  const std::vector<SegmentId> expected{metas[1].id(), metas[5].id(), metas[3].id(), metas[0].id(),
                                        metas[2].id(), metas[4].id(), metas[6].id(), metas[7].id()};
  EXPECT_EQ(candidates[0].segment_ids, expected);
}

TEST_F(LogMergePolicyTest, DeletedDocumentsTriggerALevel) {
  struct Case {
    std::uint32_t deleted;
    bool candidate;
  };
  // 60 of 100 deleted is 0.6 and passes the ratio of 0.5; 50 of 100 is exactly 0.5 and does not,
  // so the comparison is strict. Two segments are far fewer than eight, so only the deletes can
  // make a candidate here.
  for (const Case c : {Case{60, true}, Case{50, false}}) {
    std::vector<SegmentMeta> metas{inventory_->new_segment_meta(SegmentId::generate_random(), 100),
                                   inventory_->new_segment_meta(SegmentId::generate_random(), 100)};
    metas[1] = metas[1].with_delete_meta(c.deleted, 3);
    LogMergePolicy policy;
    policy.set_del_docs_ratio_before_merge(0.5F);
    EXPECT_EQ(policy.compute_merge_candidates(metas).size(), c.candidate ? 1U : 0U) << c.deleted;
  }
  // With the default ratio of 1.0 even a fully deleted segment never fires.
  std::vector<SegmentMeta> all_deleted{inventory_->new_segment_meta(SegmentId::generate_random(), 10)};
  // All 10 of 10 deleted gives exactly 1.0, which does not exceed the default.
  all_deleted[0] = all_deleted[0].with_delete_meta(10, 1);
  EXPECT_TRUE(LogMergePolicy().compute_merge_candidates(all_deleted).empty());
  // A segment of no document never fires the deleted-documents test.
  std::vector<SegmentMeta> empty{inventory_->new_segment_meta(SegmentId::generate_random(), 0)};
  LogMergePolicy eager;
  // Even a segment without deletes has a ratio of 0, above -1.0, so this setting would fire for
  // it; with no documents there is nothing to divide by, and no candidate may come out.
  eager.set_del_docs_ratio_before_merge(-1.0F);
  EXPECT_TRUE(eager.compute_merge_candidates(empty).empty());
}

TEST_F(LogMergePolicyTest, LiveDocumentsDecideTheLimitAndTheLevel) {
  // 10,000,005 documents of which 10 deleted: 9,999,995 live, under the limit.
  std::vector<SegmentMeta> metas{inventory_->new_segment_meta(SegmentId::generate_random(), 10'000'005),
                                 inventory_->new_segment_meta(SegmentId::generate_random(), 10'000'000)};
  // If the limit were tested against max_doc, this segment would be left out, and the other one
  // alone would not reach the two segments needed.
  metas[0] = metas[0].with_delete_meta(10, 2);
  LogMergePolicy policy;
  policy.set_min_num_segments(2);
  EXPECT_EQ(policy.compute_merge_candidates(metas).size(), 1U);
}

}  // namespace
}  // namespace sorbix::indexer
