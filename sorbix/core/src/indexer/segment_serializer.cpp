#include "indexer/segment_serializer.h"

namespace sorbix::indexer {

using index::SegmentComponent;

namespace {

// The unsorted store of a sorting segment is read back once, in a new order:
// no compression, and blocks small enough to keep that walk cheap.
constexpr std::size_t kTempStoreBlockSize = 16'000;

Result<directory::CompositeWrite> open_composite(const index::Segment& segment, SegmentComponent component) {
  auto write = segment.open_write(component);
  if (!write) return std::unexpected(SorbixError::open_write(std::move(write.error())));
  return directory::CompositeWrite(std::move(*write));
}

}  // namespace

Result<store::StoreWriter> open_store_writer(const index::Segment& segment, SegmentComponent component) {
  const IndexSettings& settings = segment.settings();
  auto write = segment.open_write(component);
  if (!write) return std::unexpected(SorbixError::open_write(std::move(write.error())));
  const bool temp = component == SegmentComponent::TempStore;
  auto writer = store::StoreWriter::create(std::move(*write), temp ? store::Compressor::None : settings.docstore_compression,
                                           temp ? kTempStoreBlockSize : settings.docstore_blocksize,
                                           settings.docstore_compress_dedicated_thread);
  if (!writer) return std::unexpected(SorbixError::io(std::move(writer.error())));
  return std::move(*writer);
}

Result<SegmentSerializer> SegmentSerializer::for_segment(index::Segment segment, bool is_in_merge) {
  SegmentSerializer s(std::move(segment));
  const bool sorting = !is_in_merge && s.segment_.settings().sort_by_field.has_value();
  auto store = open_store_writer(s.segment_, sorting ? SegmentComponent::TempStore : SegmentComponent::Store);
  if (!store) return std::unexpected(std::move(store.error()));
  s.store_writer_.emplace(std::move(*store));

  auto fast = s.segment_.open_write(SegmentComponent::FastFields);
  if (!fast) return std::unexpected(SorbixError::open_write(std::move(fast.error())));
  s.fast_field_write_.emplace(std::move(*fast));

  auto norms = open_composite(s.segment_, SegmentComponent::FieldNorms);
  if (!norms) return std::unexpected(std::move(norms.error()));
  s.fieldnorms_serializer_.emplace(std::move(*norms));

  auto terms = open_composite(s.segment_, SegmentComponent::Terms);
  if (!terms) return std::unexpected(std::move(terms.error()));
  auto postings = open_composite(s.segment_, SegmentComponent::Postings);
  if (!postings) return std::unexpected(std::move(postings.error()));
  auto positions = open_composite(s.segment_, SegmentComponent::Positions);
  if (!positions) return std::unexpected(std::move(positions.error()));
  s.postings_serializer_.emplace(std::move(*terms), std::move(*postings), std::move(*positions), s.segment_.schema());
  return s;
}

store::StoreWriter SegmentSerializer::replace_store_writer(store::StoreWriter writer) {
  store::StoreWriter old = std::move(*store_writer_);
  store_writer_.emplace(std::move(writer));
  return old;
}

std::optional<fieldnorm::FieldNormsSerializer> SegmentSerializer::take_fieldnorms_serializer() {
  std::optional<fieldnorm::FieldNormsSerializer> out = std::move(fieldnorms_serializer_);
  fieldnorms_serializer_.reset();
  return out;
}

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
  if (auto s = store_writer_->close(); !s) return fail(std::move(s.error()));
  return {};
}

}  // namespace sorbix::indexer
