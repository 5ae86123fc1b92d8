#pragma once
// What a delete operation removes: the documents of a segment that match
// its query. The delete queue holds targets; applying a delete asks the
// target for the matching documents of one segment, in ascending blocks.
//
// Interim: the only target is the one delete_term needs, the documents
// holding one term (read straight from the segment's postings, document ids
// only). Once the query module's term query exists, its weight built with
// scoring disabled becomes the target behind this same interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "sorbix/common/error.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/schema/schema.h"
#include "sorbix/schema/term.h"

namespace sorbix::indexer {

class DeleteTarget {
 public:
  virtual ~DeleteTarget() = default;
  // Calls `matches` with every matching document of the segment, in
  // ascending blocks (deleted documents may be included).
  virtual Status for_each_match(const index::SegmentReader& reader,
                                const std::function<void(std::span<const std::uint32_t>)>& matches) const = 0;
};

// The documents holding `term`; null when the term's field is not indexed
// (such a delete matches nothing and is not queued). REQUIRES: the term's
// field is a field of `schema`.
std::shared_ptr<const DeleteTarget> term_delete_target(const schema::Schema& schema, const schema::Term& term);

}  // namespace sorbix::indexer
