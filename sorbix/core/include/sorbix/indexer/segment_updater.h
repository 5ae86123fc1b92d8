#pragma once
// The segment updater owns every change to the set of segments of an index
// while an index writer exists: registering a segment an indexing worker has
// written, and committing. All of them run as tasks, one at a time in queue
// order, on its single thread "segment_updater", so they never race. A
// commit brings every segment's deletes up to the commit opstamp, makes all
// segments committed, writes meta.json and removes the files no live segment
// uses any more.
//
// SegmentUpdater is a handle; the writer, every worker and every queued task
// hold one. Once killed (the writer is being destroyed) it refuses new tasks
// and never writes meta.json again; tasks already queued still run.
//
// Merges: after a segment is registered, after a commit and after a merge
// ends, the merge policy is asked for groups of segments (committed and
// uncommitted apart, none already in a merge); each group is merged on one
// of four "merge_thread_" threads and put in place of its sources by the
// updater thread, rewriting meta.json when the sources were committed.
// stop() lets the started merges finish and be installed, starts no new one,
// kills the updater and ends the merge threads, so no merge outlives the
// writer that stops it.

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "sorbix/common/error.h"
#include "sorbix/concurrency/executor.h"
#include "sorbix/index/index.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/indexer/delete_queue.h"
#include "sorbix/indexer/future_result.h"
#include "sorbix/indexer/merge_policy.h"
#include "sorbix/indexer/segment_manager.h"
#include "sorbix/indexer/stamper.h"

namespace sorbix::indexer {

class SegmentUpdater {
 public:
  // Reads the segments of meta.json (all committed, each with a copy of
  // `delete_cursor`) and starts the updater thread.
  static Result<SegmentUpdater> create(const Index& index, Stamper stamper, const DeleteCursor& delete_cursor);

  // Registers a written segment as uncommitted.
  FutureResult<void> schedule_add_segment(SegmentEntry entry) const;
  // Commits at `opstamp`; the payload is stored in meta.json when present.
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const;

  // From now on: meta.json lists segments by id (for ordered ids, by the
  // opstamp of their first document), and only runs of neighbouring
  // committed segments, in id order, are merged, their documents in that
  // order, the result taking the first one's place. See
  // IndexWriter::preserve_document_order.
  void preserve_document_order() const noexcept;

  // Readers of committed segments opened already (a searcher's): a commit
  // that must bring one of those segments' deletes up to date uses its
  // reader instead of opening the segment again. Kept until replaced.
  void offer_open_readers(std::span<const index::SegmentReader> readers) const;

  void kill() const noexcept;
  // Waits for the started merges (and those they start) to end; the first
  // failure of a merge's end to write the index (a failed sync, say) not
  // said before is returned. Must not run on an updater or merge thread.
  Status wait_merges() const;
  // Waits for the started merges, then kills the updater and joins the merge
  // threads. Must not run on an updater or merge thread.
  void stop() const;
  std::shared_ptr<const MergePolicy> get_merge_policy() const;
  bool is_alive() const noexcept;

  // The IndexMeta last written to or read from meta.json.
  std::shared_ptr<const IndexMeta> load_meta() const;

  // Writes the committed segments (largest first) to meta.json; does nothing
  // once killed.
  Status save_metas(Opstamp opstamp, std::optional<std::string> payload) const;

  const Index& index() const noexcept;
  const Stamper& stamper() const noexcept;
  // Inspection (tests): copies of the managed entries, uncommitted first.
  std::vector<SegmentEntry> segment_entries() const;

 private:
  struct Inner;
  explicit SegmentUpdater(std::shared_ptr<Inner> inner) noexcept : inner_(std::move(inner)) {}
  template <class T, class F>
  FutureResult<T> schedule_task(F task) const;

  std::shared_ptr<Inner> inner_;
};

// Writes the meta.json of a new index (no segment, opstamp 0, no payload)
// and syncs the folder.
Status save_new_metas(const schema::Schema& schema, const IndexSettings& settings, const Directory& directory);

}  // namespace sorbix::indexer
