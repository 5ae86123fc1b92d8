/*
 * Implements the weights for matching nothing, matching every document, and multiplying the scores
 * of another query. The empty weight answers without touching the segment, and the all weight
 * iterates up to the segment's max_doc with a constant score. The boost weight adds no scorer of
 * its own: it passes the product of the boosts down, so nested boosts multiply on the way to the
 * innermost scorer.
 */
#include "query/basic_queries.h"

#include <fmt/format.h>

#include "sorbix/common/try.h"
#include "sorbix/index/segment_reader.h"

namespace sorbix::query {

Result<std::unique_ptr<Scorer>> EmptyWeight::scorer(const SegmentReader&, Score) const {
  return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
}
Result<Explanation> EmptyWeight::explain(const SegmentReader&, DocId doc) const {
  return std::unexpected(does_not_match(doc));
}
Result<std::uint32_t> EmptyWeight::count(const SegmentReader&) const { return 0u; }
Status EmptyWeight::for_each(const SegmentReader&, ScoredDocCallback) const { return {}; }
Status EmptyWeight::for_each_no_score(const SegmentReader&, DocBlockCallback callback) const {
  // The callback still runs once, with an empty span, so it must accept a block without documents.
  callback(std::span<const DocId>());
  return {};
}
Status EmptyWeight::for_each_pruning(Score, const SegmentReader&, PruningCallback) const { return {}; }

Result<std::unique_ptr<Weight>> EmptyQuery::weight(const EnableScoring&) const {
  return std::unique_ptr<Weight>(std::make_unique<EmptyWeight>());
}
Result<std::uint64_t> EmptyQuery::count(const search::Searcher&) const { return std::uint64_t{0}; }

Result<std::unique_ptr<Scorer>> AllWeight::scorer(const SegmentReader& reader, Score boost) const {
  return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<AllScorer>>(AllScorer(reader.max_doc()), boost));
}
Result<Explanation> AllWeight::explain(const SegmentReader& reader, DocId doc) const {
  // Only the range is checked, so a deleted document below max_doc is explained like a live one.
  if (doc >= reader.max_doc()) return std::unexpected(does_not_match(doc));
  return Explanation("AllQuery", 1.0f);
}

Result<std::unique_ptr<Weight>> AllQuery::weight(const EnableScoring&) const {
  return std::unique_ptr<Weight>(std::make_unique<AllWeight>());
}

Result<std::unique_ptr<Scorer>> BoostWeight::scorer(const SegmentReader& reader, Score boost) const {
  // A boost of 2 around a boost of 3, called with 1.0, hands 6.0 to the innermost weight.
  return inner_->scorer(reader, boost * boost_);
}
Result<Explanation> BoostWeight::explain(const SegmentReader& reader, DocId doc) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& inner, inner_->explain(reader, doc));
  // explain takes no boost, so the factor is applied to the inner value here. The value must be
  // read before inner is moved into the detail.
  Explanation explanation(fmt::format("Boost x{} of ...", boost_), inner.value() * boost_);
  explanation.add_detail(std::move(inner));
  return explanation;
}
// A boost changes scores but not which documents match.
Result<std::uint32_t> BoostWeight::count(const SegmentReader& reader) const { return inner_->count(reader); }

std::string BoostQuery::debug() const { return fmt::format("Boost(query={}, boost={})", inner_->debug(), boost_); }

Result<std::unique_ptr<Weight>> BoostQuery::weight(const EnableScoring& scoring) const {
  auto inner = inner_->weight(scoring);
  if (!inner) return std::unexpected(std::move(inner.error()));
  // Without scoring the factor would have no effect, so the wrapper is left out.
  if (!scoring.is_scoring_enabled()) return inner;
  return std::unique_ptr<Weight>(std::make_unique<BoostWeight>(std::move(*inner), boost_));
}

}  // namespace sorbix::query
