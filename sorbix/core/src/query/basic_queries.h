#pragma once
// The queries that need no postings: EmptyQuery (nothing), AllQuery (every
// document of every segment, deleted ones included) and BoostQuery (an inner
// query with every score multiplied), with their weights.

#include <memory>
#include <string>

#include "sorbix/query/query.h"

namespace sorbix::query {

class EmptyWeight final : public Weight {
 public:
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<std::uint32_t> count(const SegmentReader& reader) const override;
  Status for_each(const SegmentReader& reader, ScoredDocCallback callback) const override;
  Status for_each_no_score(const SegmentReader& reader, DocBlockCallback callback) const override;
  Status for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const override;
};

class EmptyQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<EmptyQuery>(); }
  std::string debug() const override { return "EmptyQuery"; }
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  // 0 without looking at any segment.
  Result<std::uint64_t> count(const search::Searcher& searcher) const override;
};

// Every document scores 1.0 (the boost, through BoostQuery).
class AllWeight final : public Weight {
 public:
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
};

class AllQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<AllQuery>(); }
  std::string debug() const override { return "AllQuery"; }
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
};

class BoostWeight final : public Weight {
 public:
  BoostWeight(std::unique_ptr<Weight> inner, Score boost) : inner_(std::move(inner)), boost_(boost) {}
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  // "Boost x{} of ..." over the inner explanation.
  Result<Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  Result<std::uint32_t> count(const SegmentReader& reader) const override;

 private:
  std::unique_ptr<Weight> inner_;
  Score boost_;
};

class BoostQuery final : public Query {
 public:
  BoostQuery(std::unique_ptr<Query> inner, Score boost) : inner_(std::move(inner)), boost_(boost) {}
  BoostQuery(const BoostQuery& other) : Query(other), inner_(other.inner_->box_clone()), boost_(other.boost_) {}

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<BoostQuery>(*this); }
  // "Boost(query={}, boost={})".
  std::string debug() const override;
  // With scoring disabled the inner weight itself, unboosted.
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  void query_terms(QueryTermVisitor visitor) const override { inner_->query_terms(visitor); }

  const Query& inner() const noexcept { return *inner_; }
  Score boost() const noexcept { return boost_; }

 private:
  std::unique_ptr<Query> inner_;
  Score boost_;
};

}  // namespace sorbix::query
