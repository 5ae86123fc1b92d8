#pragma once
// IndexMerger: writes one new segment from the live documents of several
// segments of one index. Deleted documents are dropped and the survivors are
// numbered 0..n-1 in the order of the merge doc-id mapping; field norms are
// copied, postings re-fed to the postings serializer (terms walked together
// by the FST stream union), stored documents stacked block by block or
// copied byte for byte, and fast fields merged column by column.
//
// The deletes of every input must already be in its deletes file: the
// merger opens each segment with SegmentReader::open. A segment without a
// live document gets no reader and no segment ordinal. A merge beyond 2^31 - 1
// documents is refused when opening.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "indexer/merge_doc_id_mapping.h"
#include "indexer/segment_serializer.h"
#include "sorbix/common/error.h"
#include "sorbix/index/index.h"
#include "sorbix/index/segment_reader.h"

namespace sorbix::indexer {

class IndexMerger {
 public:
  static Result<IndexMerger> open(schema::Schema schema, const index::IndexSettings& settings,
                                  std::span<const index::Segment> segments);

  // Writes and closes the new segment; returns its document count.
  Result<std::uint32_t> write(SegmentSerializer serializer) const;

  std::uint32_t max_doc() const noexcept { return max_doc_; }
  std::span<const std::shared_ptr<const SegmentReader>> readers() const noexcept { return readers_; }

 private:
  IndexMerger(schema::Schema schema, index::IndexSettings settings) : schema_(std::move(schema)), settings_(std::move(settings)) {}

  Status write_fieldnorms(fieldnorm::FieldNormsSerializer serializer, const SegmentDocIdMapping& mapping) const;
  Status write_postings(postings::InvertedIndexSerializer& serializer, const directory::CompositeFile& fieldnorms,
                        const SegmentDocIdMapping& mapping) const;
  Status write_postings_for_field(schema::Field field, postings::InvertedIndexSerializer& serializer,
                                  const fieldnorm::FieldNormReader* fieldnorm_reader,
                                  const SegmentDocIdMapping& mapping) const;
  Status write_storable_fields(store::StoreWriter& writer, const SegmentDocIdMapping& mapping) const;
  Status write_fast_fields(directory::WritePtr& out, const SegmentDocIdMapping& mapping) const;

  schema::Schema schema_;
  index::IndexSettings settings_;
  std::vector<std::shared_ptr<const SegmentReader>> readers_;
  std::uint32_t max_doc_ = 0;
};

}  // namespace sorbix::indexer
