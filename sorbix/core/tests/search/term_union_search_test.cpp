// Unions of term queries through the searcher: the top hits the collector
// gets from the boolean weight's pruning loop against every scored document
// of the same query sorted, over random indexes of several segments with
// deleted documents.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "search_fixture.h"
#include "sorbix/collector/top_docs.h"
#include "sorbix/query/boolean_query.h"
#include "sorbix/query/term_query.h"

namespace sorbix::search_testing {
namespace {

using query::EnableScoring;
using schema::IndexRecordOption;

// Each round scores one random union twice, exhaustively through for_each and then through the
// collector, and compares hit by hit. The fixed seed makes a failing round repeatable.
TEST(TermUnionSearch, PrunedTopHitsEqualExhaustiveCollection) {
  std::mt19937 rng(2204);
  std::vector<std::vector<schema::Document>> segments;
  for (std::size_t size : {700u, 1600u, 250u, 1100u}) segments.push_back(random_docs(rng, size));
  SearchIndex idx;
  idx.commit_segments(segments);
  idx.delete_docs(1, {0, 3, 5, 8, 13, 21, 34, 55, 89, 144});
  const auto searcher = idx.searcher();
  for (int round = 0; round < 25; ++round) {
    std::vector<std::unique_ptr<query::Query>> terms;
    // Two to four terms per union.
    const std::size_t n = 2 + rng() % 3;
    for (std::size_t t = 0; t < n; ++t) {
      // Half of a bell curve, cut to a whole number and capped at 31: a draw of -12.7 gives w12.
      // Low numbers come up most, and one union may hold the same word twice.
      const auto w = static_cast<std::uint32_t>(std::min<double>(31.0, std::abs(std::normal_distribution<double>(0, 9)(rng))));
      terms.push_back(std::make_unique<query::TermQuery>(body_term("w" + std::to_string(w)), IndexRecordOption::WithFreqs));
    }
    const auto q = query::BooleanQuery::union_of(std::move(terms));
    auto weight = q.weight(EnableScoring::enabled_from_searcher(searcher));
    ASSERT_TRUE(weight.has_value());
    std::vector<std::pair<float, DocAddress>> all;
    for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
      const auto& reader = searcher.segment_readers()[ord];
      ASSERT_TRUE((*weight)->for_each(reader, [&](DocId d, float s) {
        // for_each may hand over deleted documents, so the reference list has to drop them itself.
        if (!reader.is_deleted(d)) all.emplace_back(s, DocAddress{ord, d});
      }).has_value());
    }
    // Equal scores go by ascending address. Without that tie-break the order of ties would be
    // arbitrary and the comparison by rank would fail at random.
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    for (std::size_t k : {1u, 10u, 40u}) {
      auto hits = searcher.search_with_executor_by_score(q, *TopDocs::with_limit(k));
      ASSERT_TRUE(hits.has_value());
      ASSERT_EQ(hits->size(), std::min(k, all.size())) << q.debug();
      for (std::size_t i = 0; i < hits->size(); ++i) {
        // Pairs compare exactly, so the pruned path must reach the very same float, not just a
        // close one.
        ASSERT_EQ((*hits)[i], all[i]) << q.debug() << " k " << k << " rank " << i;
      }
    }
  }
}

}  // namespace
}  // namespace sorbix::search_testing
