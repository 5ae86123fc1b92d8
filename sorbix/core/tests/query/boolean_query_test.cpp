// Boolean queries of random clause lists over a random segment, against the
// set rules: with a Must clause, the documents of every Must clause; without,
// those of any Should clause; never a MustNot document.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "../indexer/segment_fixture.h"
#include "sorbix/query/bm25.h"
#include "sorbix/query/boolean_query.h"
#include "sorbix/query/enable_scoring.h"
#include "sorbix/query/term_query.h"

namespace sorbix::query {
namespace {

using indexer::testing::TestIndex;
using indexer::testing::open_reader;

// The index into this array is the word's number in the models of both tests.
constexpr const char* kWords[] = {"alpha", "beta", "gamma", "delta", "omega"};

TEST(BooleanQuery, DocumentsFollowTheClauseRules) {
  schema::SchemaBuilder builder;
  const schema::Field body =
      builder.add_text_field("body", indexer::testing::text_options(schema::IndexRecordOption::WithFreqs, false));
  const schema::Schema schema = std::move(builder).build();
  TestIndex index(schema);
  // The fixed seed makes a failing round repeatable. The documents and the clauses draw from the
  // same generator, so changing how many numbers the first loop takes changes all later queries.
  std::mt19937 rng(5);
  std::vector<std::set<int>> words_of;
  std::vector<schema::Document> docs;
  for (int d = 0; d < 2000; ++d) {
    std::set<int> words;
    std::string text;
    for (int w = 0; w < 5; ++w) {
      // The chance rises from 0.15 for alpha to 0.75 for omega, so clauses range from selective to
      // dense. About 3% of the documents get no word at all. They are still written, because
      // position d in words_of has to stay equal to the doc id.
      if (std::bernoulli_distribution(0.15 + 0.15 * w)(rng)) {
        words.insert(w);
        text += std::string(kWords[w]) + " ";
      }
    }
    words_of.push_back(words);
    schema::Document doc;
    doc.add_text(body, text);
    docs.push_back(std::move(doc));
  }
  auto written = index.write(docs);
  auto reader = open_reader(written.segment);

  for (int round = 0; round < 80; ++round) {
    // Zero clauses is a wanted case: the model then has neither a Must nor a matching Should, so
    // the expected list is empty.
    const int n = std::uniform_int_distribution<int>(0, 4)(rng);
    std::vector<BooleanQuery::Clause> clauses;
    std::vector<std::pair<Occur, int>> model;
    for (int c = 0; c < n; ++c) {
      // The cast relies on 0, 1 and 2 being the values of Occur. Words are drawn independently, so
      // a word can come twice, even as both Must and MustNot, in which case no document may match.
      const auto occur = static_cast<Occur>(std::uniform_int_distribution<int>(0, 2)(rng));
      const int w = std::uniform_int_distribution<int>(0, 4)(rng);
      clauses.emplace_back(occur, std::make_unique<TermQuery>(schema::Term::from_field_text(body, kWords[w]),
                                                                schema::IndexRecordOption::Basic));
      // The clauses are moved into the query below, so the model keeps its own copy of each pair
      // for the set rules.
      model.emplace_back(occur, w);
    }
    BooleanQuery query(std::move(clauses));
    SCOPED_TRACE(query.debug());
    auto weight = query.weight(EnableScoring::disabled_from_schema(schema));
    ASSERT_TRUE(weight.has_value());
    auto scorer = (*weight)->scorer(reader, 1.0f);
    ASSERT_TRUE(scorer.has_value());
    std::vector<DocId> got;
    // A scorer already stands on its first match when it is created, so doc() is read before the
    // first advance(). Starting with advance() would lose that match.
    for (DocId d = (*scorer)->doc(); d != TERMINATED; d = (*scorer)->advance()) got.push_back(d);

    const bool any_must = std::any_of(model.begin(), model.end(), [](auto& c) { return c.first == Occur::Must; });
    std::vector<DocId> want;
    for (DocId d = 0; d < words_of.size(); ++d) {
      // all_must starts true and the other two false, the neutral values for "and" and "or". With
      // {Must alpha, Should beta}, a document holding just alpha matches: any_should is false but
      // is not looked at once a Must clause exists.
      bool all_must = true, any_should = false, any_not = false;
      for (auto [occur, w] : model) {
        const bool has = words_of[d].contains(w);
        if (occur == Occur::Must) all_must = all_must && has;
        if (occur == Occur::Should) any_should = any_should || has;
        if (occur == Occur::MustNot) any_not = any_not || has;
      }
      // A lone MustNot clause takes the last branch, where any_should is still false, so it
      // matches nothing rather than the complement of its word.
      const bool positive = model.size() == 1 && model[0].first != Occur::MustNot
                                ? (model[0].first == Occur::Must ? all_must : any_should)
                                : (any_must ? all_must : any_should);
      if (positive && !any_not) want.push_back(d);
    }
    EXPECT_EQ(got, want);

    // The iteration operations see the same documents.
    std::vector<DocId> blocks;
    // The weight opens its own walk here, as the scorer above is used up. Joining the blocks must
    // give the same ids in the same order, wherever the block limits fall.
    ASSERT_TRUE((*weight)->for_each_no_score(reader, [&](std::span<const DocId> ids) {
      blocks.insert(blocks.end(), ids.begin(), ids.end());
    }).has_value());
    EXPECT_EQ(blocks, want);
  }
}

// Statistics that make every term score above 0 and differ between terms.
class FixedStatistics final : public Bm25StatisticsProvider {
 public:
  Result<std::uint64_t> total_num_tokens(schema::Field) const override { return 6000; }
  Result<std::uint64_t> total_num_docs() const override { return 2000; }
  // The five words start with different letters, so their frequencies differ. A byte adds at most
  // 255, and 355 of 2000 documents still gives an idf of about 1.73. With an average length of 3
  // and at most five words in a field, one occurrence then scores about 1.36 or more, which is
  // above the 1.0 of an unscored union.
  Result<std::uint64_t> doc_freq(const schema::Term& term) const override { return 100 + term.value_bytes()[0]; }
};

// The walk without scores of a scoring weight: the scored walk's documents,
// and no union computes a score (a union with the no-score combiner gives
// 1.0; a summing one would give the BM25 sum it computed for nothing).
TEST(BooleanQuery, UnscoredWalkComputesNoScores) {
  schema::SchemaBuilder builder;
  const schema::Field body =
      builder.add_text_field("body", indexer::testing::text_options(schema::IndexRecordOption::WithFreqs, false));
  const schema::Schema schema = std::move(builder).build();
  TestIndex index(schema);
  std::vector<schema::Document> docs;
  for (int d = 0; d < 3000; ++d) {
    std::string text;
    for (int w = 0; w < 5; ++w) {
      // Word w is present when bit w of d is set or d is divisible by w + 2. For w = 0 that covers
      // odd and even numbers alike, so alpha stands in every document, while the other words leave
      // gaps.
      if ((d >> w) % 2 == 1 || d % (w + 2) == 0) text += std::string(kWords[w]) + " ";
    }
    schema::Document doc;
    doc.add_text(body, text);
    docs.push_back(std::move(doc));
  }
  auto written = index.write(docs);
  auto reader = open_reader(written.segment);
  const FixedStatistics statistics;
  // Builds a new query per use, because a clause owns its sub-query and the clause list is moved
  // into the BooleanQuery.
  auto term = [&](int w) {
    return std::make_unique<TermQuery>(schema::Term::from_field_text(body, kWords[w]),
                                       schema::IndexRecordOption::WithFreqs);
  };
  struct Case {
    std::vector<std::pair<Occur, int>> clauses;
    // False for the cases with Must clauses: a required term contributes to the score outside a
    // union, so 1.0 cannot be expected there and only the documents are compared.
    bool unions_only;  // every score of the walk comes from a union
  };
  const Case cases[] = {
      {{{Occur::Should, 0}, {Occur::Should, 1}}, true},  // plain term scorers: the block-max WAND list
      {{{Occur::Should, 0}, {Occur::Should, 1}, {Occur::Should, 2}, {Occur::MustNot, 3}}, true},
      {{{Occur::Must, 0}, {Occur::Should, 1}, {Occur::Should, 2}}, false},
      {{{Occur::Must, 0}, {Occur::Must, 4}, {Occur::Should, 1}, {Occur::MustNot, 2}}, false},
  };
  for (const Case& c : cases) {
    std::vector<BooleanQuery::Clause> clauses;
    for (auto [occur, w] : c.clauses) clauses.emplace_back(occur, term(w));
    const BooleanQuery query(std::move(clauses));
    SCOPED_TRACE(query.debug());
    auto weight = query.weight(EnableScoring::enabled_from_statistics(schema, statistics));
    ASSERT_TRUE(weight.has_value());
    // The cast reaches unscored_scorer, which is called on the concrete weight. If the query
    // produced another weight type, the reference cast would throw and the test would fail here.
    const auto& boolean = dynamic_cast<const BooleanWeight&>(**weight);
    auto scored = boolean.scorer(reader, 1.0f);
    auto unscored = boolean.unscored_scorer(reader);
    ASSERT_TRUE(scored.has_value() && unscored.has_value());
    std::vector<DocId> want, got;
    bool all_scored_above_one = true;
    for (DocId d = (*scored)->doc(); d != TERMINATED; d = (*scored)->advance()) {
      want.push_back(d);
      // Strictly above 1.0, so that a scored value cannot be mistaken for the 1.0 checked in the
      // unscored walk.
      all_scored_above_one = all_scored_above_one && (*scored)->score() > 1.0f;
    }
    for (DocId d = (*unscored)->doc(); d != TERMINATED; d = (*unscored)->advance()) {
      got.push_back(d);
      if (c.unions_only) {
        ASSERT_EQ((*unscored)->score(), 1.0f) << d;
      }
    }
    // Two empty walks would compare equal and prove nothing, so each case must match at least one
    // document.
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(all_scored_above_one);  // the scored walk does score
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace sorbix::query
