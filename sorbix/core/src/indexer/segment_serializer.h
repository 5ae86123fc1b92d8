#pragma once

// The open output files of one new segment, shared by the segment writer and
// the merger: the document store (or, while index sorting is on, the
// unsorted temporary store), the fast-field file, the FieldNorms file and the
// three composite files of terms, postings and positions. Every file exists
// from for_segment on; close() completes them all (docs/formats/segment.md).

#include <optional>

#include "fieldnorm/fieldnorm_writer.h"
#include "postings/serializer.h"
#include "sorbix/common/error.h"
#include "sorbix/directory/terminating_write.h"
#include "sorbix/index/index.h"
#include "store/store_writer.h"

namespace sorbix::indexer {

class SegmentSerializer {
 public:
  // Opens the store (Store, or TempStore with compressor "none" and blocks
  // of 16,000 bytes when the index sorts and this is no merge), FastFields,
  // FieldNorms, then Terms, Postings and Positions. OpenWriteError for a
  // file that cannot be created, IoError when the store cannot start.
  static Result<SegmentSerializer> for_segment(index::Segment segment, bool is_in_merge);

  SegmentSerializer(SegmentSerializer&&) noexcept = default;
  SegmentSerializer& operator=(SegmentSerializer&&) noexcept = default;

  const index::Segment& segment() const noexcept { return segment_; }
  store::StoreWriter& store_writer() noexcept { return *store_writer_; }
  const store::StoreWriter& store_writer() const noexcept { return *store_writer_; }
  // Replaces the store writer (index sorting writes the sorted store last)
  // and hands back the one it held.
  store::StoreWriter replace_store_writer(store::StoreWriter writer);
  // The fast-field file, written once by the columnar serializer.
  WritePtr& fast_field_write() noexcept { return *fast_field_write_; }
  // The FieldNorms serializer; none once taken.
  std::optional<fieldnorm::FieldNormsSerializer> take_fieldnorms_serializer();
  postings::InvertedIndexSerializer& postings_serializer() noexcept { return *postings_serializer_; }

  // FieldNorms (if still held), fast fields, terms/postings/positions, then
  // the store; the first error stops the sequence.
  Status close() &&;

 private:
  SegmentSerializer(index::Segment segment) : segment_(std::move(segment)) {}

  index::Segment segment_;
  std::optional<store::StoreWriter> store_writer_;
  std::optional<WritePtr> fast_field_write_;
  std::optional<fieldnorm::FieldNormsSerializer> fieldnorms_serializer_;
  std::optional<postings::InvertedIndexSerializer> postings_serializer_;
};

// Store writer on a new component file of the segment with the index's
// compression settings (or the sorting store's, for TempStore).
Result<store::StoreWriter> open_store_writer(const index::Segment& segment, index::SegmentComponent component);

}  // namespace sorbix::indexer
