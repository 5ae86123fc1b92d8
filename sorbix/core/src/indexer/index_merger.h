#pragma once
// IndexMerger: writes one new segment from the live documents of several
// segments of one index. Deleted documents are dropped and the survivors are
// numbered 0..n-1 in the order of the merge doc-id mapping; field norms are
// copied, postings re-fed to the postings serializer (terms walked together
// by the FST stream union), stored documents stacked block by block or
// copied byte for byte, and fast fields merged column by column.
//
// A large merge spreads over threads: the stored documents and the fast
// fields are written beside the postings, and the postings of each field are
// cut into term ranges that helper threads encode while the calling thread
// appends them in term order (and encodes those no helper has taken: helpers
// the pool could not give at the start join as its workers free up). The bytes written never depend on how the
// work was spread.
//
// The deletes of every input must already be in its deletes file: the
// merger opens each segment with SegmentReader::open. A segment without a
// live document gets no reader and no segment ordinal. A merge beyond 2^31 - 1
// documents is refused when opening.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "indexer/merge_doc_id_mapping.h"
#include "indexer/segment_serializer.h"
#include "sorbix/common/error.h"
#include "sorbix/index/index.h"
#include "sorbix/index/segment_reader.h"

namespace sorbix::indexer {

// How one merge spreads its work. Any setting gives the same files.
struct MergeParallelism {
  // Threads encoding term ranges: 0 chooses from the processors, 1 encodes
  // on the calling thread.
  std::size_t postings_threads = 0;
  // The work of one term range, counted in postings and positions bytes of
  // the inputs (each term counts for a few bytes more); below two ranges'
  // worth the postings stay on the calling thread.
  std::uint64_t range_bytes = std::uint64_t{512} << 10;
  // Stored documents and fast fields on workers of the pool, beside the
  // postings.
  bool side_by_side = true;
};

class IndexMerger {
 public:
  static Result<IndexMerger> open(schema::Schema schema, const index::IndexSettings& settings,
                                  std::span<const index::Segment> segments);

  // Writes and closes the new segment; returns its document count.
  Result<std::uint32_t> write(SegmentSerializer serializer) const;

  void set_parallelism(const MergeParallelism& parallelism) noexcept { parallelism_ = parallelism; }
  // Called on the merging thread each time it has encoded a term range
  // itself, no helper having taken it: where a test frees the pool's
  // workers in the middle of a merge.
  void set_after_own_range(std::function<void()> hook) noexcept { after_own_range_ = std::move(hook); }

  std::uint32_t max_doc() const noexcept { return max_doc_; }
  std::span<const std::shared_ptr<const SegmentReader>> readers() const noexcept { return readers_; }

 private:
  IndexMerger(schema::Schema schema, index::IndexSettings settings) : schema_(std::move(schema)), settings_(std::move(settings)) {}

  Status write_fieldnorms(fieldnorm::FieldNormsSerializer serializer, const SegmentDocIdMapping& mapping) const;
  Status write_postings(postings::InvertedIndexSerializer& serializer, const directory::CompositeFile& fieldnorms,
                        const SegmentDocIdMapping& mapping) const;
  Status write_storable_fields(store::StoreWriter& writer, const SegmentDocIdMapping& mapping) const;
  Status write_fast_fields(directory::WritePtr& out, const SegmentDocIdMapping& mapping) const;

  schema::Schema schema_;
  index::IndexSettings settings_;
  std::vector<std::shared_ptr<const SegmentReader>> readers_;
  std::uint32_t max_doc_ = 0;
  MergeParallelism parallelism_;
  std::function<void()> after_own_range_;
};

}  // namespace sorbix::indexer
