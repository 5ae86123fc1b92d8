#pragma once
// The index writer's in-memory list of the segments it manages, in two
// registers: committed (in meta.json as of the last commit) and uncommitted
// (written since). Each segment is a SegmentEntry carrying what is still to
// be done to it: the deletes not yet applied (its delete cursor) and, for a
// segment just written by an indexing worker, the documents its first
// deletes left alive.
//
// Only the segment updater's thread changes the registers. Readers get copies:
// a returned entry is independent of the register (only the meta is shared).

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sorbix/common/bitset.h"
#include "sorbix/common/error.h"
#include "sorbix/index/index_meta.h"
#include "sorbix/indexer/delete_queue.h"

namespace sorbix::indexer {

class SegmentEntry {
 public:
  SegmentEntry(SegmentMeta meta, DeleteCursor delete_cursor, std::shared_ptr<const BitSet> alive_bitset)
      : meta_(std::move(meta)), delete_cursor_(std::move(delete_cursor)), alive_bitset_(std::move(alive_bitset)) {}

  const SegmentMeta& meta() const noexcept { return meta_; }
  void set_meta(SegmentMeta meta) { meta_ = std::move(meta); }
  const SegmentId& segment_id() const noexcept { return meta_.id(); }
  DeleteCursor& delete_cursor() noexcept { return delete_cursor_; }
  // Present only for a freshly written segment whose deletes were applied
  // before it was registered; never changed afterwards, so copies share it.
  const BitSet* alive_bitset() const noexcept { return alive_bitset_.get(); }

 private:
  SegmentMeta meta_;
  DeleteCursor delete_cursor_;
  std::shared_ptr<const BitSet> alive_bitset_;
};

// Segment ids, for the ones in merge and the like.
using SegmentIdSet = std::unordered_set<SegmentId>;

class SegmentRegister {
 public:
  SegmentRegister() = default;
  // Every meta gets an entry with a copy of `cursor` and no alive bit set.
  SegmentRegister(std::span<const SegmentMeta> metas, const DeleteCursor& cursor);

  void clear() { entries_.clear(); }
  // Replaces an entry with the same id.
  void add_segment_entry(SegmentEntry entry);
  void remove_segment(const SegmentId& id) { entries_.erase(id); }
  std::vector<SegmentEntry> segment_entries() const;
  std::vector<SegmentMeta> segment_metas() const;
  std::vector<SegmentId> segment_ids() const;
  // True for an empty list.
  bool contains_all(std::span<const SegmentId> ids) const;
  std::optional<SegmentEntry> get(const SegmentId& id) const;
  std::vector<SegmentMeta> get_mergeable_segments(const SegmentIdSet& in_merge) const;
  // Drops the entries whose segments have no document left.
  void remove_empty_segments();
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::unordered_map<SegmentId, SegmentEntry> entries_;
};

enum class SegmentsStatus : std::uint8_t { Uncommitted, Committed };

class SegmentManager {
 public:
  // The metas of meta.json, all committed, each with a copy of `cursor`.
  static SegmentManager from_segments(std::span<const SegmentMeta> metas, const DeleteCursor& cursor);

  SegmentManager(const SegmentManager&) = delete;
  SegmentManager& operator=(const SegmentManager&) = delete;
  SegmentManager(SegmentManager&& other) noexcept;
  SegmentManager& operator=(SegmentManager&&) = delete;

  // Registers a newly written segment as uncommitted.
  void add_segment(SegmentEntry entry);
  // The given entries become the committed register; nothing stays
  // uncommitted.
  void commit(std::vector<SegmentEntry> entries);
  // Copies: the uncommitted entries, then the committed ones.
  std::vector<SegmentEntry> segment_entries() const;
  // (committed, uncommitted) metas of the segments not in `in_merge`.
  std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> get_mergeable_segments(
      const SegmentIdSet& in_merge) const;
  // Drops the committed segments without a document left, then lists the
  // committed metas.
  std::vector<SegmentMeta> committed_segment_metas();
  // Copies of the entries of `ids` (in that order), all from the uncommitted
  // register or all from the committed one; InvalidArgument otherwise.
  Result<std::vector<SegmentEntry>> start_merge(std::span<const SegmentId> ids) const;
  // Replaces the merged segments by the merged entry (none for a merge that
  // produced no segment) in the register that holds them all.
  Result<SegmentsStatus> end_merge(std::span<const SegmentId> merged_ids, std::optional<SegmentEntry> merged);

 private:
  SegmentManager() = default;
  mutable std::shared_mutex mutex_;
  SegmentRegister uncommitted_;
  SegmentRegister committed_;
};

}  // namespace sorbix::indexer
