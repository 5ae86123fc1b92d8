/*
 * Checks which entries a bounded top-N buffer keeps and in what order they come out. Scores go in
 * through push(), which may cut a full buffer back to its best top_n entries and set a threshold;
 * into_sorted() uses the buffer up, hence the std::move, and returns the best entries, highest key
 * first. Equal keys are ordered by the smaller doc, so the result does not depend on arrival
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "collector/top_n_buffer.h"
#include "sorbix/query/doc_address.h"

namespace sorbix::collector {
namespace {

TEST(TopNBuffer, EqualScoresKeepTheSmallerDoc) {
  TopNBuffer<float, std::uint32_t> buffer(1);
  for (auto [score, doc] : {std::pair{2.0f, 3u}, std::pair{5.0f, 9u}, std::pair{5.0f, 7u}}) buffer.push(score, doc);
  const auto items = std::move(buffer).into_sorted();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].key, 5.0f);
  EXPECT_EQ(items[0].doc, 7u);
}

TEST(TopNBuffer, MergeOrderIsSegmentThenDoc) {
  // Room for four entries and four pushed, so nothing is dropped and order alone is tested. {0, 5}
  // comes before {1, 0}: the segment decides before the doc.
  TopNBuffer<float, DocAddress> buffer(4);
  buffer.push(1.0f, {1, 0});
  buffer.push(1.0f, {0, 5});
  buffer.push(1.0f, {0, 2});
  buffer.push(3.0f, {2, 9});
  const auto items = std::move(buffer).into_sorted();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].doc, (DocAddress{2, 9}));
  EXPECT_EQ(items[1].doc, (DocAddress{0, 2}));
  EXPECT_EQ(items[2].doc, (DocAddress{0, 5}));
  EXPECT_EQ(items[3].doc, (DocAddress{1, 0}));
}

TEST(TopNBuffer, NeverHoldsMoreThanTwiceTopNAndEqualsAFullSort) {
  std::mt19937 rng(3);
  for (std::size_t top_n : {1u, 2u, 5u, 17u}) {
    TopNBuffer<float, std::uint32_t> buffer(top_n);
    std::vector<std::pair<float, std::uint32_t>> all;
    for (std::uint32_t doc = 0; doc < 100; ++doc) {
      // 100 docs share 20 possible scores, so ties are certain and the doc tie-break is tested
      // along with the score.
      const float score = static_cast<float>(rng() % 20);
      all.emplace_back(score, doc);
      buffer.push(score, doc);
      ASSERT_LE(buffer.size(), 2 * top_n);
    }
    std::sort(all.begin(), all.end(), [](auto a, auto b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    const auto items = std::move(buffer).into_sorted();
    ASSERT_EQ(items.size(), top_n);
    for (std::size_t i = 0; i < top_n; ++i) {
      EXPECT_EQ(items[i].key, all[i].first);
      EXPECT_EQ(items[i].doc, all[i].second);
    }
  }
}

TEST(TopNBuffer, KeyEqualToTheThresholdIsKept) {
  TopNBuffer<std::uint64_t, std::uint32_t> buffer(1);
  buffer.push(5, 0);
  buffer.push(7, 1);
  buffer.push(6, 2);  // full: truncates to {7}, threshold 5
  // The cut of {5, 7} kept 7, so the threshold is 5, the best key dropped. Had the incoming 6
  // taken part in the cut, it would be 6.
  ASSERT_EQ(buffer.threshold(), std::optional<std::uint64_t>(5));
  buffer.push(5, 3);
  buffer.push(4, 4);
  EXPECT_EQ(buffer.size(), 2u);
}

// NaN ranks below every real score, -inf included, so sorting a mix never
// breaks the ordering and NaN never reaches the top while real scores remain.
TEST(TopNBuffer, NanRanksLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  TopNBuffer<float, std::uint32_t> buffer(6);
  std::vector<float> scores{nan, 1.0f, -inf, nan, 0.0f, -0.0f, inf, nan, 2.0f, nan, nan, -1.0f};
  for (std::uint32_t doc = 0; doc < scores.size(); ++doc) buffer.push(scores[doc], doc);
  const auto items = std::move(buffer).into_sorted();
  // Five of the twelve scores are NaN and seven are real, so -inf is the real score left out.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].key, inf);
  EXPECT_EQ(items[1].key, 2.0f);
  EXPECT_EQ(items[2].key, 1.0f);
  EXPECT_EQ(items[3].doc, 4u);  // 0.0 and -0.0 tie: the smaller doc first
  EXPECT_EQ(items[4].doc, 5u);
  EXPECT_EQ(items[5].key, -1.0f);
  EXPECT_TRUE(key_less(nan, -inf));
  // Sorting needs an order in which nothing is less than itself.
  EXPECT_FALSE(key_less(nan, nan));
}

}  // namespace
}  // namespace sorbix::collector
