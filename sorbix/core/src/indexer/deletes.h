#pragma once
// Applying queued deletes to segments.
//
// apply_deletes runs on an indexing worker right after it wrote a segment:
// only documents added before a delete (smaller opstamp) are removed, and
// the result stays in memory. advance_deletes runs on the segment updater
// (commit, merges): it applies every delete up to a target opstamp and
// writes the segment's deletes file (".<opstamp>.del", the alive bit set
// plus the file footer) when the number of deleted documents grew.
// Segments are opened with the segment reader; each delete's weight visits
// its matching documents (Weight::for_each_no_score).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "sorbix/common/bitset.h"
#include "sorbix/common/error.h"
#include "sorbix/index/index.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/indexer/delete_queue.h"
#include "sorbix/indexer/segment_manager.h"

namespace sorbix::indexer {

// The documents that survive the queued deletes of a freshly written
// segment, or null when no delete concerns it (the segment is then not even
// opened). `doc_opstamps` holds every document's opstamp in doc-id order and
// is never empty. The cursor stays at the first delete above the largest
// document opstamp.
Result<std::shared_ptr<const BitSet>> apply_deletes(const index::Segment& segment, DeleteCursor& cursor,
                                                    std::span<const Opstamp> doc_opstamps);

// Brings the entry's deletes up to `target`, writing a new deletes file when
// more documents are deleted than its meta records, and stores the updated
// meta in the entry.
// `open`, when given, is a reader of the same segment opened already (at
// this or another commit): it is used instead of opening the segment again.
// With `AllDeleted::Unwritten`, a segment left without any live document
// gets its updated meta but no deletes file: for a commit, which drops such
// a segment before it writes meta.json, so the file would only be written,
// recorded and collected again. Nothing may open the segment afterwards.
enum class AllDeleted { Written, Unwritten };
Status advance_deletes(const index::Segment& segment, SegmentEntry& entry, Opstamp target,
                       const index::SegmentReader* open = nullptr, AllDeleted all_deleted = AllDeleted::Written);

// Writes `alive` as segment's deletes file at `opstamp` (the name carries
// the opstamp) and returns the segment's new meta.
Result<SegmentMeta> write_delete_file(const index::Segment& segment, const BitSet& alive, Opstamp opstamp);

}  // namespace sorbix::indexer
