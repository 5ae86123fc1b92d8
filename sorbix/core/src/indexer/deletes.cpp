#include "indexer/deletes.h"

#include <algorithm>

#include "sorbix/common/assert.h"
#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/query/weight.h"

namespace sorbix::indexer {

namespace {

constexpr std::string_view kLogTarget = "sorbix::indexer::deletes";

// Clears the bits of the documents `op` deletes: every match, or with
// document opstamps only the matches added before the delete. True when a
// match was visited (already deleted ones count).
Result<bool> apply_one(const DeleteOperation& op, const index::SegmentReader& reader, BitSet& alive,
                       std::span<const Opstamp> doc_opstamps) {
  bool changed = false;
  const std::uint32_t max_doc = alive.max_value();
  SORBIX_TRY(op.target->for_each_no_score(reader, [&](std::span<const query::DocId> docs) {
 for (std::uint32_t doc : docs) {
   if (doc >= max_doc) continue;  // never trust a match past the segment
   if (!doc_opstamps.empty() && doc_opstamps[doc] >= op.opstamp) continue;
   if (alive.contains(doc)) alive.remove(doc);
   changed = true;
 }
}));
  return changed;
}

// True when a description other than `self` (meta.json's, or one some
// holder in this process keeps: a reader, a merge) names `path` as its
// deletes file. A failed meta.json read counts as naming it: nothing is
// replaced on a guess.
bool named_by_another(const index::Index& index, const SegmentMeta& self, const std::filesystem::path& path) {
  auto committed = index.load_metas();  // its segments join the inventory while held
  if (!committed) return true;
  for (const SegmentMeta& m : index.list_all_segment_metas()) {
    if (&m.inner() == &self.inner() || !m.deletes()) continue;
    if (m.relative_path(index::SegmentComponent::Delete) == path) return true;
  }
  return false;
}

// A deletes file's name repeats: the same segment brought up to the same
// opstamp. A run killed between writing one and committing meta.json, or a
// merge cancelled after advancing its copies, leaves a file of that name
// that nothing uses, and the next run stamps the same operations and comes
// to the same name. Such a file is garbage: it is removed and written anew
// (a new file, never written into, so a reader elsewhere that still maps
// the old one keeps its bytes).
std::expected<WritePtr, OpenWriteError> open_delete_file(const index::Index& index, const SegmentMeta& updated) {
  const ManagedDirectory& directory = index.directory();
  const std::filesystem::path path = updated.relative_path(index::SegmentComponent::Delete);
  auto out = directory.open_write(path);
  if (out || out.error().kind() != OpenWriteError::Kind::FileAlreadyExists) return out;
  if (named_by_another(index, updated, path)) return out;
  LOG_WARN(kLogTarget, "Replacing {}, left by an interrupted run", debug_quote(path.string()));
  if (auto removed = directory.delete_file(path);
      !removed && removed.error().kind() != directory::DeleteError::Kind::FileDoesNotExist) {
    return out;
  }
  return directory.open_write(path);
}

}  // namespace

Result<std::shared_ptr<const BitSet>> apply_deletes(const index::Segment& segment, DeleteCursor& cursor,
                                                    std::span<const Opstamp> doc_opstamps) {
  if (cursor.get() == nullptr) return std::shared_ptr<const BitSet>();
  SORBIX_ASSERT(!doc_opstamps.empty(), "Empty DocOpstamp is forbidden");
  const Opstamp target = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  SORBIX_ASSIGN_OR_RETURN(auto&& reader, index::SegmentReader::open(segment));
  SORBIX_ASSERT(doc_opstamps.size() == reader.max_doc(), "one opstamp per document");
  auto alive = std::make_shared<BitSet>(BitSet::with_max_value_and_full(reader.max_doc()));
  bool changed = false;
  while (const DeleteOperation* op = cursor.get()) {
    if (op->opstamp > target) break;
    SORBIX_ASSIGN_OR_RETURN(auto&& r, apply_one(*op, reader, *alive, doc_opstamps));
    changed = changed || r;
    cursor.advance();
  }
  if (!changed) return std::shared_ptr<const BitSet>();
  return std::shared_ptr<const BitSet>(std::move(alive));
}

Status advance_deletes(const index::Segment& segment, SegmentEntry& entry, Opstamp target,
                       const index::SegmentReader* open, AllDeleted all_deleted) {
  if (entry.meta().delete_opstamp() == target) return {};
  if (entry.alive_bitset() == nullptr && entry.delete_cursor().get() == nullptr) return {};
  SORBIX_ASSIGN_OR_RETURN(auto&& reader, open != nullptr && open->segment_id() == segment.id() &&
                                                 open->max_doc() == segment.meta().max_doc()
                                             ? open->with_deletes_of(segment)
                                             : index::SegmentReader::open(segment));
  BitSet alive = entry.alive_bitset() != nullptr ? *entry.alive_bitset()
                                                 : BitSet::with_max_value_and_full(reader.max_doc());
  const std::uint32_t deleted_before = entry.meta().num_deleted_docs();
  DeleteCursor& cursor = entry.delete_cursor();
  while (const DeleteOperation* op = cursor.get()) {
    if (op->opstamp > target) break;
    SORBIX_TRY_DISCARD(apply_one(*op, reader, alive, {}));
    cursor.advance();
  }
  if (const AliveBitSet* previous = reader.alive_bitset()) alive.intersect_update(previous->bitset());
  const auto deleted = static_cast<std::uint32_t>(reader.max_doc() - alive.len());
  if (deleted > deleted_before && alive.len() == 0 && all_deleted == AllDeleted::Unwritten) {
    entry.set_meta(segment.meta().with_delete_meta(deleted, target));
  } else if (deleted > deleted_before) {
    SORBIX_ASSIGN_OR_RETURN(auto&& updated, write_delete_file(segment, alive, target));
    entry.set_meta(std::move(updated));
  } else {
    entry.set_meta(segment.meta());
  }
  return {};
}

Result<SegmentMeta> write_delete_file(const index::Segment& segment, const BitSet& alive, Opstamp opstamp) {
  const SegmentMeta& meta = segment.meta();
  const auto deleted = static_cast<std::uint32_t>(meta.max_doc() - alive.len());
  SegmentMeta updated = meta.with_delete_meta(deleted, opstamp);
  SORBIX_ASSIGN_OR_RETURN_WITH(SorbixError::open_write, auto&& out, open_delete_file(segment.index(), updated));
  SORBIX_TRY_WITH(SorbixError::io, alive.serialize(out));
  SORBIX_TRY_WITH(SorbixError::io, std::move(out).terminate());
  return updated;
}

}  // namespace sorbix::indexer
