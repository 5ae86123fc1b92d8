#include "sorbix/indexer/deletes.h"

#include "sorbix/common/assert.h"

namespace sorbix::indexer {

namespace {

SorbixError no_segment_reader() {
  return SorbixError::internal_error("Deletes cannot be applied: segments cannot be opened for reading yet");
}

}  // namespace

Result<std::shared_ptr<const BitSet>> apply_deletes(const index::Segment& /*segment*/, DeleteCursor& cursor,
                                                    std::span<const Opstamp> doc_opstamps) {
  if (cursor.get() == nullptr) return std::shared_ptr<const BitSet>();
  SORBIX_ASSERT(!doc_opstamps.empty(), "Empty DocOpstamp is forbidden");
  return std::unexpected(no_segment_reader());
}

Status advance_deletes(const index::Segment& segment, SegmentEntry& entry, Opstamp target) {
  if (entry.meta().delete_opstamp() == target) return {};
  if (entry.alive_bitset() == nullptr && entry.delete_cursor().get() == nullptr) return {};
  (void)segment;
  return std::unexpected(no_segment_reader());
}

Result<SegmentMeta> write_delete_file(const index::Segment& segment, const BitSet& alive, Opstamp opstamp) {
  const SegmentMeta& meta = segment.meta();
  const auto deleted = static_cast<std::uint32_t>(meta.max_doc() - alive.len());
  SegmentMeta updated = meta.with_delete_meta(deleted, opstamp);
  auto out = segment.index().directory().open_write(updated.relative_path(index::SegmentComponent::Delete));
  if (!out) return std::unexpected(SorbixError::open_write(std::move(out.error())));
  if (auto s = alive.serialize(*out); !s) return std::unexpected(SorbixError::io(std::move(s.error())));
  if (auto s = std::move(*out).terminate(); !s) return std::unexpected(SorbixError::io(std::move(s.error())));
  return updated;
}

}  // namespace sorbix::indexer
