#include "sorbix/collector/top_docs.h"

#include <cmath>

#include "collector/top_n_buffer.h"
#include "sorbix/common/try.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/query/term_query.h"

namespace sorbix::collector {
namespace {

// The threshold handed back to the scorer. A NaN threshold (NaN hits filling
// the buffer) would stop every later comparison; NaN ranks lowest, so any
// real score still competes.
Score pruning_threshold(const std::optional<Score>& threshold) noexcept {
  return threshold && !std::isnan(*threshold) ? *threshold : query::kLowestScore;
}

// Runs the weight's pruning loop into the buffer; a term weight runs the
// block-max loop on its concrete scorer with the collector inlined.
Status collect_scored(const query::Weight& weight, const SegmentReader& reader,
                      TopNBuffer<Score, DocId>& buffer) {
  const AliveBitSet* alive = reader.alive_bitset();
  Score last = query::kLowestScore;
  auto callback = [&](DocId doc, Score score) -> Score {
    if (alive != nullptr && !alive->is_alive(doc)) return last;
    buffer.push(score, doc);
    last = pruning_threshold(buffer.threshold());
    return last;
  };
  if (const auto* term = dynamic_cast<const query::TermWeight*>(&weight)) {
    SORBIX_ASSIGN_OR_RETURN(auto&& scorer, term->term_scorer(reader, 1.0f));
    query::block_wand_single_scorer(scorer, query::kLowestScore, callback);
    return {};
  }
  return weight.for_each_pruning(query::kLowestScore, reader, callback);
}

}  // namespace

Result<TopDocs> TopDocs::with_limit(std::size_t limit) {
  if (limit == 0) return std::unexpected(SorbixError::invalid_argument("Limit must be strictly greater than 0."));
  return TopDocs(limit, 0);
}

Result<ScoredHits> TopDocs::collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                            const SegmentReader& reader) const {
  TopNBuffer<Score, DocId> buffer(limit_ + offset_);
  SORBIX_TRY(collect_scored(weight, reader, buffer));
  ScoredHits out;
  for (const auto& item : std::move(buffer).into_sorted()) out.emplace_back(item.key, DocAddress{segment_ord, item.doc});
  return out;
}

Result<ScoredHits> TopDocs::merge_fruits(std::vector<ScoredHits> fruits) const {
  TopNBuffer<Score, DocAddress> buffer(limit_ + offset_);
  for (const auto& fruit : fruits) {
    for (const auto& [score, address] : fruit) buffer.push(score, address);
  }
  ScoredHits out;
  const auto items = std::move(buffer).into_sorted();
  for (std::size_t i = offset_; i < items.size(); ++i) out.emplace_back(items[i].key, items[i].doc);
  return out;
}

}  // namespace sorbix::collector

namespace sorbix::collector {

TopDocsByField TopDocs::order_by_fast_field(std::string field_name, Order order, schema::Type value_type) const {
  return TopDocsByField(*this, std::move(field_name), order, value_type);
}

}  // namespace sorbix::collector
