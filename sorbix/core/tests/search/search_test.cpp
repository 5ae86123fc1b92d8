// Term queries, the small queries, the searcher and the top-docs collector
// over real segments.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "query/basic_queries.h"
#include "search_fixture.h"
#include "sorbix/collector/top_docs.h"
#include "sorbix/query/term_query.h"

namespace sorbix::search_testing {
namespace {

using collector::ScoredHits;
using query::AllQuery;
using query::BoostQuery;
using query::EmptyQuery;
using query::EnableScoring;
using query::TermQuery;
using schema::IndexRecordOption;

// Dereferences without a check, so the limit must be at least 1; with_limit() refuses 0.
TopDocs top(std::size_t limit) { return *TopDocs::with_limit(limit); }

// A failed search is recorded and returned as no hits, so callers never read an absent value.
ScoredHits search(const search::Searcher& searcher, const query::Query& q, std::size_t limit) {
  auto hits = searcher.search_with_executor_by_score(q, top(limit));
  EXPECT_TRUE(hits.has_value()) << hits.error().display();
  return hits.value_or(ScoredHits{});
}

TEST(TermQuery, ScoresWithStatisticsSummedOverSegments) {
  SearchIndex idx;
  // "apple" is in {0, 0}, {0, 2} and {1, 1}: both segments contribute, so scores built from one
  // segment's statistics would differ from the expected ones.
  idx.commit_segments({{body_doc("apple pie"), body_doc("banana"), body_doc("apple apple apple tart is here")},
                       {body_doc("cherry"), body_doc("apple")}});
  const auto searcher = idx.searcher();
  ASSERT_EQ(searcher.segment_readers().size(), 2u);
  EXPECT_EQ(*searcher.total_num_docs(), 5u);
  // The terms of the sum are the word counts of the five documents in order, 11 in all.
  EXPECT_EQ(*searcher.total_num_tokens(kBody), 2u + 1 + 6 + 1 + 1);
  // Counts documents, not occurrences: the three in {0, 2} count once.
  EXPECT_EQ(*searcher.doc_freq(body_term("apple")), 3u);

  TermQuery q(body_term("apple"), IndexRecordOption::WithFreqs);
  EXPECT_EQ(*q.count(searcher), 3u);
  const ScoredHits hits = search(searcher, q, 10);
  ASSERT_EQ(hits.size(), 3u);
  // An independent recomputation: idf from n = 3 of N = 5, avgdl 11 / 5.
  const float avgdl = 11.0f / 5.0f;
  // ln(1 + 2.5 / 3.5), about 0.539.
  const float idf = logf(1.0f + (static_cast<float>(5 - 3) + 0.5f) / (3.0f + 0.5f));
  // BM25 with k1 = 1.2 and b = 0.75, so 0.25 is 1 - b and 2.2 is k1 + 1. The scores come to about
  // 0.56 for {0, 0}, 0.62 for {0, 2} and 0.69 for {1, 1}: one match in a one-word document beats
  // three in a document of six.
  auto expected = [&](float tf, float dl) { return (tf / ((((dl * 0.75f) / avgdl) + 0.25f) * 1.2f + tf)) * (2.2f * idf); };
  std::map<DocAddress, float> want{{{0, 0}, expected(1, 2)}, {{0, 2}, expected(3, 6)}, {{1, 1}, expected(1, 1)}};
  for (const auto& [score, address] : hits) {
    // Checked before the lookup, since operator[] on a map would insert a zero score for an
    // unknown address.
    ASSERT_TRUE(want.contains(address));
    // Compared exactly, so the grouping of the float operations in expected() matters: an
    // algebraically equal form may round differently.
    EXPECT_EQ(score, want[address]);
  }
  EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.first > b.first; }));

  // The explanation carries the score of the hit.
  auto explained = q.explain(searcher, hits[0].second);
  ASSERT_TRUE(explained.has_value());
  EXPECT_EQ(explained->value(), hits[0].first);
  ASSERT_TRUE(explained->context().has_value());
  EXPECT_EQ((*explained->context())[0], "Term=" + body_term("apple").debug());
  // {0, 1} is "banana". Explaining a document that does not match is an error, not an explanation
  // with score zero.
  auto missing = q.explain(searcher, DocAddress{0, 1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), SorbixError::invalid_argument("Document #(1) does not match").display());
  // There is no segment 7, and a bad segment ordinal is an error as well.
  EXPECT_FALSE(q.explain(searcher, DocAddress{7, 0}).has_value());
}

TEST(TermQuery, AbsentTermsDisabledScoringAndUnindexedFields) {
  SearchIndex idx;
  idx.commit_segments({{body_doc("only here")}, {body_doc("elsewhere"), body_doc("here too")}});
  const auto searcher = idx.searcher();
  TermQuery absent(body_term("nowhere"), IndexRecordOption::WithFreqs);
  EXPECT_EQ(*absent.count(searcher), 0u);
  EXPECT_TRUE(search(searcher, absent, 3).empty());

  TermQuery here(body_term("here"), IndexRecordOption::WithFreqsAndPositions);
  // The query asks for frequencies and positions, but with scoring disabled its weight needs
  // neither and falls back to Basic.
  auto unscored = here.specialized_weight(EnableScoring::disabled_from_searcher(searcher));
  ASSERT_TRUE(unscored.has_value());
  EXPECT_EQ((*unscored)->record_option(), IndexRecordOption::Basic);
  std::vector<std::pair<DocId, float>> seen;
  for (const auto& reader : searcher.segment_readers()) {
    auto scorer = (*unscored)->term_scorer(reader, 1.0f);
    ASSERT_TRUE(scorer.has_value());
    EXPECT_FALSE(scorer->reads_term_frequencies());
    ASSERT_TRUE((*unscored)->for_each(reader, [&](DocId d, float s) { seen.emplace_back(d, s); }).has_value());
  }
  // "here" is document 0 of the first segment and document 1 of the second. The ids passed by
  // for_each() are local to a segment, and each match gets the constant 1.0.
  EXPECT_EQ(seen, (std::vector<std::pair<DocId, float>>{{0, 1.0f}, {1, 1.0f}}));

  // A delete by term binds to the schema alone.
  TermQuery tag(body_term("here"), IndexRecordOption::Basic);
  auto delete_weight = tag.weight(EnableScoring::disabled_from_schema(idx.index().schema()));
  ASSERT_TRUE(delete_weight.has_value());
  // A scorer starts on its first match, so doc() is read before any advance(). Here that is
  // document 1, "here too", and the next step already ends the list.
  auto docs = (*delete_weight)->scorer(searcher.segment_readers()[1], 1.0f);
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ((*docs)->doc(), 1u);
  EXPECT_EQ((*docs)->advance(), TERMINATED);

  // Field 2 is "stored_only". The refusal comes while the weight is built, before any segment is
  // searched.
  TermQuery not_indexed(schema::Term::from_field_text(Field(2), "x"), IndexRecordOption::Basic);
  auto refused = not_indexed.weight(EnableScoring::enabled_from_searcher(searcher));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SorbixErrorKind::SchemaError);
  EXPECT_EQ(*refused.error().text(), "Field \"stored_only\" is not indexed.");
}

TEST(TopDocs, LimitZeroIsAnError) {
  auto refused = TopDocs::with_limit(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(*refused.error().text(), "Limit must be strictly greater than 0.");
}

// Equal scores: segment 0 before segment 1, lower doc ids first; offsets
// skip the best hits; deleted documents never appear.
TEST(TopDocs, TieOrderOffsetAndDeletes) {
  SearchIndex idx;
  // Identical documents get identical scores in both segments, which leaves the address alone to
  // decide the order.
  const std::vector<schema::Document> same{body_doc("x y"), body_doc("x y"), body_doc("x y")};
  idx.commit_segments({same, same});
  const auto searcher = idx.searcher();
  TermQuery q(body_term("x"), IndexRecordOption::WithFreqs);
  const ScoredHits hits = search(searcher, q, 10);
  std::vector<DocAddress> order;
  for (const auto& h : hits) order.push_back(h.second);
  EXPECT_EQ(order, (std::vector<DocAddress>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));

  // Of the six ranked hits, three are skipped and two taken, which crosses from segment 0 into
  // segment 1.
  auto limited = searcher.search_with_executor_by_score(q, top(2).and_offset(3));
  ASSERT_TRUE(limited.has_value());
  ASSERT_EQ(limited->size(), 2u);
  EXPECT_EQ((*limited)[0].second, (DocAddress{1, 0}));
  EXPECT_EQ((*limited)[1].second, (DocAddress{1, 1}));
  // An offset equal to the number of hits gives an empty result, not an error.
  EXPECT_TRUE(searcher.search_with_executor_by_score(q, top(3).and_offset(6))->empty());

  idx.delete_docs(0, {0, 2});
  const auto after = idx.searcher();
  // Counting skips deleted documents, 6 - 2 = 4, both for the term and for the query that matches
  // everything.
  EXPECT_EQ(*q.count(after), 4u);
  EXPECT_EQ(*AllQuery().count(after), 4u);
  // With a limit of 1, a deleted document that took the only place would push out {0, 1}, the
  // first one left alive.
  const ScoredHits alive = search(after, q, 1);
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_EQ(alive[0].second, (DocAddress{0, 1}));
  // Deleted documents still count in the statistics.
  EXPECT_EQ(*after.total_num_docs(), 6u);
  EXPECT_EQ(*after.doc_freq(body_term("x")), 6u);
}

// The block-max path of the collector against collecting every scored
// document and sorting, over random indexes of several segments.
TEST(TopDocs, BlockMaxEqualsExhaustiveCollection) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(21);
  SearchIndex idx;
  std::vector<std::vector<schema::Document>> segments;
  // From 150 to 1049 documents per segment, so that the segments differ in size.
  for (int s = 0; s < 4; ++s) segments.push_back(random_docs(rng, 150 + rng() % 900));
  idx.commit_segments(segments);
  const auto searcher = idx.searcher();
  // From very common to rare words. A rare one may have fewer matches than k, which is why the
  // expected size is the smaller of the two.
  for (int w : {0, 1, 4, 9, 17, 30}) {
    TermQuery q(body_term("w" + std::to_string(w)), IndexRecordOption::WithFreqs);
    auto weight = q.weight(EnableScoring::enabled_from_searcher(searcher));
    ASSERT_TRUE(weight.has_value());
    std::vector<std::pair<float, DocAddress>> all;
    for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
      ASSERT_TRUE((*weight)->for_each(searcher.segment_readers()[ord], [&](DocId d, float s) {
        // The segment ordinal has to be added by hand, as the callback sees only the local id.
        all.emplace_back(s, DocAddress{ord, d});
      }).has_value());
    }
    // Has to use the collector's own tie rule, higher score first and then lower address;
    // otherwise equal scores could land on different ranks although both results are right.
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    // The smaller k is, the sooner the collector has a high score to beat and can skip blocks; the
    // larger values keep more candidates in play.
    for (std::size_t k : {1u, 10u, 57u}) {
      const ScoredHits hits = search(searcher, q, k);
      ASSERT_EQ(hits.size(), std::min(k, all.size())) << w;
      for (std::size_t i = 0; i < hits.size(); ++i) {
        ASSERT_EQ(hits[i], all[i]) << "w" << w << " k " << k << " rank " << i;
      }
    }
  }
}

TEST(Searcher, PooledExecutorGivesTheSameHits) {
  std::mt19937 rng(8);
  SearchIndex idx;
  idx.commit_segments({random_docs(rng, 300), random_docs(rng, 200), random_docs(rng, 250)});
  const auto searcher = idx.searcher();
  // With three threads the segments may finish in any order, and the merged hits must not depend
  // on it.
  auto pool = concurrency::Executor::multi_thread(3, "search-test-");
  ASSERT_TRUE(pool.has_value());
  TermQuery q(body_term("w3"), IndexRecordOption::WithFreqs);
  // This call takes the scoring mode from its caller; it must be enabled to match the scored
  // search in the helper.
  auto pooled = searcher.search_with_executor(q, top(20), *pool, EnableScoring::enabled_from_searcher(searcher));
  ASSERT_TRUE(pooled.has_value());
  EXPECT_EQ(*pooled, search(searcher, q, 20));
  // Makes sure the comparison above covered a full page of hits rather than two short lists.
  EXPECT_EQ(pooled->size(), 20u);
}

TEST(Searcher, DocumentsByAddressAndEmptyIndexes) {
  SearchIndex idx;
  // Nothing is committed yet: a searcher over zero segments is valid and answers with empty
  // results, not errors.
  const auto empty = idx.searcher();
  EXPECT_TRUE(search(empty, AllQuery(), 5).empty());
  EXPECT_EQ(*AllQuery().count(empty), 0u);
  EXPECT_EQ(*empty.total_num_docs(), 0u);

  idx.commit_segments({{body_doc("first one")}, {body_doc("second one"), body_doc("third one")}});
  const auto searcher = idx.searcher();
  const ScoredHits hits = search(searcher, TermQuery(body_term("one"), IndexRecordOption::WithFreqs), 10);
  ASSERT_EQ(hits.size(), 3u);
  // A set, because this test is about fetching documents and not about their rank.
  std::set<std::string> bodies;
  for (const auto& [score, address] : hits) {
    auto doc = searcher.doc(address);
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    bodies.insert(std::string(*doc->begin()->value.as_str()));
  }
  EXPECT_EQ(bodies, (std::set<std::string>{"first one", "second one", "third one"}));
  // Ordinals 0 and 1 exist, so 2 is the first one out of range. doc() reports it as an error,
  // while segment_reader() below returns a null pointer.
  auto out_of_range = searcher.doc(DocAddress{2, 0});
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().kind(), SorbixErrorKind::InvalidArgument);
  EXPECT_EQ(searcher.segment_reader(2), nullptr);

  EXPECT_EQ(*EmptyQuery().count(searcher), 0u);
  // Segment 0 holds a single document, yet asking about document 7 gives the plain mismatch: the
  // empty query matches nothing, and the message names the local id without the segment.
  auto nothing = EmptyQuery().explain(searcher, DocAddress{0, 7});
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(*nothing.error().text(), "Document #(7) does not match");
}

TEST(Searcher, BoostAndAllQueries) {
  SearchIndex idx;
  idx.commit_segments({{body_doc("a"), body_doc("b"), body_doc("c")}});
  const auto searcher = idx.searcher();
  // AllQuery scores each document 1.0, so the boosted score is the factor itself.
  BoostQuery boosted(std::make_unique<AllQuery>(), 2.5f);
  EXPECT_EQ(boosted.debug(), "Boost(query=AllQuery, boost=2.5)");
  const ScoredHits hits = search(searcher, boosted, 10);
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& h : hits) EXPECT_EQ(h.first, 2.5f);
  auto explained = boosted.explain(searcher, DocAddress{0, 1});
  ASSERT_TRUE(explained.has_value());
  EXPECT_EQ(explained->description(), "Boost x2.5 of ...");
  EXPECT_EQ(explained->value(), 2.5f);
  // The explanation is a tree: the root carries the boosted 2.5 and its one child the inner
  // query's unboosted 1.0.
  ASSERT_EQ(explained->details()->size(), 1u);
  EXPECT_EQ((*explained->details())[0].description(), "AllQuery");
  EXPECT_EQ((*explained->details())[0].value(), 1.0f);
  // Without scoring the boost is dropped.
  auto unboosted = boosted.weight(EnableScoring::disabled_from_searcher(searcher));
  ASSERT_TRUE(unboosted.has_value());
  // The weight is the inner query's own, with no wrapper around it, since a factor means nothing
  // where no scores are computed.
  EXPECT_NE(dynamic_cast<const query::AllWeight*>(unboosted->get()), nullptr);

  TermQuery term(body_term("b"), IndexRecordOption::WithFreqs);
  EXPECT_EQ(term.debug(), "TermQuery(" + body_term("b").debug() + ")");
  std::vector<std::string> visited;
  // The boost passes the visitor on to the query it wraps. It owns that query, hence the clone.
  // The flag is false because a lone term needs no positions.
  BoostQuery(term.box_clone(), 3.0f).query_terms([&](const schema::Term& t, bool positions) {
    visited.push_back(t.debug());
    EXPECT_FALSE(positions);
  });
  EXPECT_EQ(visited, std::vector<std::string>{body_term("b").debug()});
}

// A failing segment collection ends the search with its error; with one
// thread the later segments are not visited.
struct FailingCollector {
  using Fruit = int;
  using Output = int;
  // Mutable because collect_segment() is const. It is written without a lock, so this collector
  // must only be used on one thread.
  mutable std::vector<std::uint32_t> visited;
  bool requires_scoring() const { return false; }
  Result<int> collect_segment(const query::Weight&, std::uint32_t ord, const SegmentReader&) const {
    visited.push_back(ord);
    // Fails in the middle of three segments, so that there is one before it to succeed and one
    // after it to be left out.
    if (ord == 1) return std::unexpected(SorbixError::internal_error("segment 1"));
    return 0;
  }
  Result<int> merge_fruits(std::vector<int>) const { return 0; }
};

TEST(Searcher, FirstSegmentErrorEndsTheSearch) {
  SearchIndex idx;
  idx.commit_segments({{body_doc("a")}, {body_doc("b")}, {body_doc("c")}});
  const auto searcher = idx.searcher();
  FailingCollector collector;
  auto result = searcher.search(AllQuery(), collector);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(*result.error().text(), "segment 1");
  // Segment 0 succeeded and segment 1 was entered and failed; a 2 in this list would mean the
  // search went on after the error.
  EXPECT_EQ(collector.visited, (std::vector<std::uint32_t>{0, 1}));
}

}  // namespace
}  // namespace sorbix::search_testing
