/*
 * Gives weights their default way to count and visit the documents of one segment: build a scorer
 * with boost 1, then use its own count or a shared loop. A scorer that cannot be built ends the
 * call with its error before any callback runs. TermWeight has its own versions.
 */
#include "sorbix/query/weight.h"

#include <fmt/format.h>

#include "sorbix/common/try.h"
#include "sorbix/index/segment_reader.h"

namespace sorbix::query {

SorbixError does_not_match(DocId doc) {
  return SorbixError::invalid_argument(fmt::format("Document #({}) does not match", doc));
}

Result<std::uint32_t> Weight::count(const SegmentReader& reader) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& scorer, this->scorer(reader, 1.0f));
  // Without a bit set nothing is filtered, so the scorer may use a shortcut, as Union does by
  // counting set bits.
  if (const AliveBitSet* alive = reader.alive_bitset()) return (scorer)->count(*alive);
  return (scorer)->count_including_deleted();
}

Status Weight::for_each(const SegmentReader& reader, ScoredDocCallback callback) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& scorer, this->scorer(reader, 1.0f));
  weight_loops::for_each(*scorer, callback);
  return {};
}

Status Weight::for_each_no_score(const SegmentReader& reader, DocBlockCallback callback) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& scorer, this->scorer(reader, 1.0f));
  weight_loops::for_each_no_score(*scorer, callback);
  return {};
}

Status Weight::for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& scorer, this->scorer(reader, 1.0f));
  weight_loops::for_each_pruning(*scorer, threshold, callback);
  return {};
}

}  // namespace sorbix::query
