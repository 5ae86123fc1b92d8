#pragma once
// TopDocs: the best `limit` hits after skipping `offset`, ranked by BM25
// score. Each segment is collected into its own bounded buffer whose
// threshold is fed back to the weight (pruning); the segment fruits are then
// merged through one more buffer. Ties go to the smaller DocAddress (segment
// ordinal, then doc id); NaN scores rank below every other score.
//
// Collectors are plain values the searcher is templated on
// (Searcher::search_with_executor): requires_scoring, collect_segment and
// merge_fruits, with the segment result type as Fruit.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "sorbix/common/error.h"
#include "sorbix/core/doc_address.h"
#include "sorbix/query/weight.h"

namespace sorbix::collector {

using query::DocId;
using query::Score;
using query::SegmentReader;

using ScoredHits = std::vector<std::pair<Score, DocAddress>>;

class TopDocs {
 public:
  using Fruit = ScoredHits;

  // InvalidArgument "Limit must be strictly greater than 0." for 0.
  static Result<TopDocs> with_limit(std::size_t limit);
  // The same limit, skipping the `offset` best hits first.
  TopDocs and_offset(std::size_t offset) const noexcept {
    TopDocs t = *this;
    t.offset_ = offset;
    return t;
  }

  std::size_t limit() const noexcept { return limit_; }
  std::size_t offset() const noexcept { return offset_; }

  bool requires_scoring() const noexcept { return true; }
  // The segment's best limit + offset hits, best first.
  Result<ScoredHits> collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                     const SegmentReader& reader) const;
  // The fruits in segment-ordinal order, merged; offset skipped.
  Result<ScoredHits> merge_fruits(std::vector<ScoredHits> fruits) const;

 private:
  TopDocs(std::size_t limit, std::size_t offset) noexcept : limit_(limit), offset_(offset) {}
  std::size_t limit_;
  std::size_t offset_;
};

}  // namespace sorbix::collector

namespace sorbix {
using collector::TopDocs;
}  // namespace sorbix
