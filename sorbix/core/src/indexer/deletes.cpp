#include "sorbix/indexer/deletes.h"

#include <algorithm>

#include "sorbix/common/assert.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/query/weight.h"

namespace sorbix::indexer {

namespace {

// Clears the bits of the documents `op` deletes: every match, or with
// document opstamps only the matches added before the delete. True when a
// match was visited (already deleted ones count).
Result<bool> apply_one(const DeleteOperation& op, const index::SegmentReader& reader, BitSet& alive,
                       std::span<const Opstamp> doc_opstamps) {
  bool changed = false;
  const std::uint32_t max_doc = alive.max_value();
  auto status = op.target->for_each_no_score(reader, [&](std::span<const query::DocId> docs) {
    for (std::uint32_t doc : docs) {
      if (doc >= max_doc) continue;  // never trust a match past the segment
      if (!doc_opstamps.empty() && doc_opstamps[doc] >= op.opstamp) continue;
      if (alive.contains(doc)) alive.remove(doc);
      changed = true;
    }
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return changed;
}

}  // namespace

Result<std::shared_ptr<const BitSet>> apply_deletes(const index::Segment& segment, DeleteCursor& cursor,
                                                    std::span<const Opstamp> doc_opstamps) {
  if (cursor.get() == nullptr) return std::shared_ptr<const BitSet>();
  SORBIX_ASSERT(!doc_opstamps.empty(), "Empty DocOpstamp is forbidden");
  const Opstamp target = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  auto reader = index::SegmentReader::open(segment);
  if (!reader) return std::unexpected(std::move(reader.error()));
  SORBIX_ASSERT(doc_opstamps.size() == reader->max_doc(), "one opstamp per document");
  auto alive = std::make_shared<BitSet>(BitSet::with_max_value_and_full(reader->max_doc()));
  bool changed = false;
  while (const DeleteOperation* op = cursor.get()) {
    if (op->opstamp > target) break;
    auto r = apply_one(*op, *reader, *alive, doc_opstamps);
    if (!r) return std::unexpected(std::move(r.error()));
    changed = changed || *r;
    cursor.advance();
  }
  if (!changed) return std::shared_ptr<const BitSet>();
  return std::shared_ptr<const BitSet>(std::move(alive));
}

Status advance_deletes(const index::Segment& segment, SegmentEntry& entry, Opstamp target) {
  if (entry.meta().delete_opstamp() == target) return {};
  if (entry.alive_bitset() == nullptr && entry.delete_cursor().get() == nullptr) return {};
  auto reader = index::SegmentReader::open(segment);
  if (!reader) return std::unexpected(std::move(reader.error()));
  BitSet alive = entry.alive_bitset() != nullptr ? *entry.alive_bitset()
                                                 : BitSet::with_max_value_and_full(reader->max_doc());
  const std::uint32_t deleted_before = entry.meta().num_deleted_docs();
  DeleteCursor& cursor = entry.delete_cursor();
  while (const DeleteOperation* op = cursor.get()) {
    if (op->opstamp > target) break;
    if (auto r = apply_one(*op, *reader, alive, {}); !r) return std::unexpected(std::move(r.error()));
    cursor.advance();
  }
  if (const AliveBitSet* previous = reader->alive_bitset()) alive.intersect_update(previous->bitset());
  const auto deleted = static_cast<std::uint32_t>(reader->max_doc() - alive.len());
  if (deleted > deleted_before) {
    auto updated = write_delete_file(segment, alive, target);
    if (!updated) return std::unexpected(std::move(updated.error()));
    entry.set_meta(std::move(*updated));
  } else {
    entry.set_meta(segment.meta());
  }
  return {};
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
