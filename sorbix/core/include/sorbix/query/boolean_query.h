#pragma once
// BooleanQuery: sub-queries, each tagged Should, Must or MustNot. Per segment
// the Must scorers are intersected, the Should scorers united, the MustNot
// scorers united and subtracted, and a Must part with a Should part becomes a
// must-should scorer in which the Should side only adds score. A document's
// score is the plain sum of its matching positive clauses' scores.
//
// The same weight serves the term-set query with scoring off and the
// no-score combiner.

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "sorbix/query/query.h"
#include "sorbix/query/term_scorer.h"
#include "sorbix/query/weight.h"
#include "sorbix/query_grammar/occur.h"

namespace sorbix::query {

using query_grammar::Occur;

// How a boolean weight combines the scores of one document.
enum class CombinerKind : std::uint8_t { Summing, NoScore };

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<Occur, std::unique_ptr<Query>>;

  explicit BooleanQuery(std::vector<Clause> subqueries) : subqueries_(std::move(subqueries)) {}
  BooleanQuery(const BooleanQuery& other);
  BooleanQuery& operator=(const BooleanQuery&) = delete;

  // Every clause required.
  static BooleanQuery intersection(std::vector<std::unique_ptr<Query>> queries);
  // Every clause optional.
  static BooleanQuery union_of(std::vector<std::unique_ptr<Query>> queries);

  const std::vector<Clause>& clauses() const noexcept { return subqueries_; }

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<BooleanQuery>(*this); }
  // BooleanQuery { subqueries: [(Must, TermQuery(...)), ...] }
  std::string debug() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  void query_terms(QueryTermVisitor visitor) const override;

 private:
  std::vector<Clause> subqueries_;
};

class BooleanWeight final : public Weight {
 public:
  BooleanWeight(std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights, bool scoring_enabled,
                CombinerKind combiner)
      : weights_(std::move(weights)), scoring_enabled_(scoring_enabled), combiner_(combiner) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  Status for_each(const SegmentReader& reader, ScoredDocCallback callback) const override;
  Status for_each_no_score(const SegmentReader& reader, DocBlockCallback callback) const override;
  Status for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const override;

  // What for_each_no_score walks: the documents of `scorer`, combined so that
  // nothing computes a score. Unions take the no-score combiner, and the
  // Should side of a Must and Should combination, which only adds score, is
  // left out.
  Result<std::unique_ptr<Scorer>> unscored_scorer(const SegmentReader& reader) const;

 private:
  // Two or more plain term scorers still to be united, or one scorer.
  using Combined = std::variant<std::vector<std::unique_ptr<TermScorer>>, std::unique_ptr<Scorer>>;

  // `scoring` says whether the Should side of Must and Should clauses is kept
  // to add its score.
  Result<Combined> build_combined_scorer(const SegmentReader& reader, Score boost, CombinerKind combiner,
                                         bool scoring) const;

  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights_;
  bool scoring_enabled_;
  CombinerKind combiner_;
};

}  // namespace sorbix::query
