/*
 * Creates the files a new segment is written to, wraps each in its writer, and finishes them in a
 * fixed order. for_segment must succeed first, since the accessors read the optional members it
 * fills without checking them. The caller then writes through those members, may take the field
 * norms serializer or swap the store writer, and ends with close(), which consumes the object.
 */
#include "indexer/segment_serializer.h"

#include "sorbix/common/try.h"

namespace sorbix::indexer {

using index::SegmentComponent;

namespace {

// The unsorted store of a sorting segment is read back once, in a new order:
// no compression, and blocks small enough to keep that walk cheap.
constexpr std::size_t kTempStoreBlockSize = 16'000;

// Only the opening can fail here, and it is reported as an open-write error.
Result<directory::CompositeWrite> open_composite(const index::Segment& segment, SegmentComponent component) {
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_write, auto&& write, segment.open_write(component));
  return directory::CompositeWrite(std::move(write));
}

}  // namespace

Result<store::StoreWriter> open_store_writer(const index::Segment& segment, SegmentComponent component) {
  const IndexSettings& settings = segment.settings();
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_write, auto&& write, segment.open_write(component));
  // The temporary store overrides only the compressor and the block size; the dedicated-thread
  // setting is still the index's.
  const bool temp = component == SegmentComponent::TempStore;
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::io, auto&& writer,
      store::StoreWriter::create(std::move(write), temp ? store::Compressor::None : settings.docstore_compression,
                                 temp ? kTempStoreBlockSize : settings.docstore_blocksize,
                                 settings.docstore_compress_dedicated_thread));
  return writer;
}

Result<SegmentSerializer> SegmentSerializer::for_segment(index::Segment segment, bool is_in_merge) {
  SegmentSerializer s(std::move(segment));
  // A merge writes its final store directly even when the index sorts. This one flag picks both
  // the name recorded and the file opened below, which must agree.
  const bool sorting = !is_in_merge && s.segment_.settings().sort_by_field.has_value();
  // The segment's files are recorded as the engine's in one write of the
  // managed list, before any of them exists: one synced write instead of one
  // per file (each open below finds its name recorded already).
  const std::filesystem::path files[] = {
      s.segment_.relative_path(sorting ? SegmentComponent::TempStore : SegmentComponent::Store),
      s.segment_.relative_path(SegmentComponent::FastFields), s.segment_.relative_path(SegmentComponent::FieldNorms),
      s.segment_.relative_path(SegmentComponent::Terms), s.segment_.relative_path(SegmentComponent::Postings),
      s.segment_.relative_path(SegmentComponent::Positions)};
  // While sorting, the list holds the temporary store and not the final one, so the final store's
  // name is not covered by this write.
  SORBIX_TRY_WITH(SorbixError::io, s.segment_.index().directory().register_files(files));
  SORBIX_ASSIGN_OR_RETURN(auto&& store,
      open_store_writer(s.segment_, sorting ? SegmentComponent::TempStore : SegmentComponent::Store));
  s.store_writer_.emplace(std::move(store));

  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_write, auto&& fast,
      s.segment_.open_write(SegmentComponent::FastFields));
  s.fast_field_write_.emplace(std::move(fast));

  SORBIX_ASSIGN_OR_RETURN(auto&& norms, open_composite(s.segment_, SegmentComponent::FieldNorms));
  s.fieldnorms_serializer_.emplace(std::move(norms));

  SORBIX_ASSIGN_OR_RETURN(auto&& terms, open_composite(s.segment_, SegmentComponent::Terms));
  SORBIX_ASSIGN_OR_RETURN(auto&& postings, open_composite(s.segment_, SegmentComponent::Postings));
  SORBIX_ASSIGN_OR_RETURN(auto&& positions, open_composite(s.segment_, SegmentComponent::Positions));
  // The three files have the same type, so the compiler would not notice a swap: the order is
  // terms, postings, positions.
  s.postings_serializer_.emplace(std::move(terms), std::move(postings), std::move(positions), s.segment_.schema());
  return s;
}

store::StoreWriter SegmentSerializer::replace_store_writer(store::StoreWriter writer) {
  // The old writer is moved out before emplace destroys the held one. It is handed back still
  // open, and close() finishes only the writer held at that time, so the caller has to close the
  // old one.
  store::StoreWriter old = std::move(*store_writer_);
  store_writer_.emplace(std::move(writer));
  return old;
}

std::optional<fieldnorm::FieldNormsSerializer> SegmentSerializer::take_fieldnorms_serializer() {
  std::optional<fieldnorm::FieldNormsSerializer> out = std::move(fieldnorms_serializer_);
  // A moved-from optional still counts as holding a value. Without the reset, close() would try to
  // close the serializer that was given away, and a second take would return an empty shell.
  fieldnorms_serializer_.reset();
  return out;
}

// A field norms serializer that was taken is skipped, so whoever took it must close it. After an
// error the later files stay unfinished, and the segment is not complete.
Status SegmentSerializer::close() && {
  const auto fail = [](io::IoError e) { return std::unexpected(SorbixError::io(std::move(e))); };
  if (fieldnorms_serializer_) {
    if (auto s = std::move(*fieldnorms_serializer_).close(); !s) return fail(std::move(s.error()));
    fieldnorms_serializer_.reset();
  }
  if (auto s = std::move(*fast_field_write_).terminate(); !s) return fail(std::move(s.error()));
  fast_field_write_.reset();
  if (auto s = std::move(*postings_serializer_).close(); !s) return fail(std::move(s.error()));
  postings_serializer_.reset();
  // This closes whichever store writer is held now, the replacement if replace_store_writer was
  // called.
  if (auto s = store_writer_->close(); !s) return fail(std::move(s.error()));
  return {};
}

}  // namespace sorbix::indexer
