#pragma once
// TermQuery: the documents whose postings hold one term, scored with BM25.
// The index writer's delete by term binds one with scoring disabled to the
// schema alone and takes its scorer per segment as the doc set to delete.

#include <memory>

#include "sorbix/query/bm25.h"
#include "sorbix/query/query.h"
#include "sorbix/query/term_scorer.h"
#include "sorbix/schema/index_record_option.h"
#include "sorbix/schema/term.h"

namespace sorbix::query {

class TermWeight final : public Weight {
 public:
  TermWeight(schema::Term term, schema::IndexRecordOption record_option, Bm25Weight similarity_weight,
             bool scoring_enabled)
      : term_(std::move(term)),
        record_option_(record_option),
        similarity_weight_(std::move(similarity_weight)),
        scoring_enabled_(scoring_enabled) {}

  // The concrete scorer of the segment: collectors that know the weight's
  // type iterate it without virtual calls.
  Result<TermScorer> term_scorer(const SegmentReader& reader, Score boost) const;

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  // Without deletes, the term's document frequency from the dictionary alone.
  Result<std::uint32_t> count(const SegmentReader& reader) const override;
  Status for_each(const SegmentReader& reader, ScoredDocCallback callback) const override;
  Status for_each_no_score(const SegmentReader& reader, DocBlockCallback callback) const override;
  // The block-max loop, whatever the scoring mode.
  Status for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const override;

  const schema::Term& term() const noexcept { return term_; }
  schema::IndexRecordOption record_option() const noexcept { return record_option_; }
  const Bm25Weight& similarity_weight() const noexcept { return similarity_weight_; }
  bool scoring_enabled() const noexcept { return scoring_enabled_; }

 private:
  schema::Term term_;
  schema::IndexRecordOption record_option_;
  Bm25Weight similarity_weight_;
  bool scoring_enabled_;
};

class TermQuery final : public Query {
 public:
  TermQuery(schema::Term term, schema::IndexRecordOption record_option)
      : term_(std::move(term)), record_option_(record_option) {}

  const schema::Term& term() const noexcept { return term_; }
  schema::IndexRecordOption record_option() const noexcept { return record_option_; }

  // SchemaError "Field {} is not indexed." for a field that is not indexed;
  // the statistics provider's errors when scoring is enabled.
  Result<std::unique_ptr<TermWeight>> specialized_weight(const EnableScoring& scoring) const;

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermQuery>(*this); }
  // "TermQuery(<term debug form>)".
  std::string debug() const override;
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  void query_terms(QueryTermVisitor visitor) const override { visitor(term_, false); }

 private:
  schema::Term term_;
  schema::IndexRecordOption record_option_;
};

}  // namespace sorbix::query
