#include "sorbix/indexer/segment_updater.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "directory/release_batch.h"
#include "indexer/deletes.h"
#include "indexer/index_merger.h"
#include "indexer/segment_serializer.h"
#include "sorbix/common/inventory.h"
#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/indexer/merge_policy.h"

namespace sorbix::indexer {

namespace {

constexpr std::string_view kLogTarget = "sorbix::indexer::segment_updater";
constexpr std::string_view kLostFuture = "A segment_updater future did not succeed. This should never happen.";
constexpr std::size_t kNumMergeThreads = 4;

// A merge being considered, started or run: its segments are in merge while
// a handle exists.
struct MergeOperation {
  Opstamp target_opstamp;
  std::vector<SegmentId> segment_ids;
};

// True when an error says the bytes of the index are not what was written
// (damage), as opposed to a failure of the moment (a full disk), which a
// later merge may not meet.
bool is_damage(const SorbixError& error) {
  const auto damaged_io = [](const io::IoError* io) {
    return io != nullptr && (io->kind() == io::ErrorKind::InvalidData || io->kind() == io::ErrorKind::UnexpectedEof);
  };
  switch (error.kind()) {
    case SorbixErrorKind::DataCorruption:
    case SorbixErrorKind::DeserializeError:
    case SorbixErrorKind::IncompatibleIndex: return true;
    case SorbixErrorKind::OpenReadError: {
      const OpenReadError* e = error.open_read_error();
      return e != nullptr && (e->kind() != OpenReadError::Kind::IoError || damaged_io(e->io_error()));
    }
    case SorbixErrorKind::IoError: return damaged_io(error.io_error());
    default: return false;
  }
}

// The delete cursor of the merge's source whose deletes were brought the
// least far: the merged segment's deletes go on from there. advance_deletes
// leaves a source whose deletes file is dated at the merge's target as it
// is, its cursor included, though a delete of that very opstamp may wait
// for it: a writer's opstamps begin at the last commit's, which dates that
// commit's deletes files, so the writer's first delete carries it. The
// other sources take that delete; going on from one of their cursors would
// lose it for that source's documents. Going on from the earliest applies
// the deletes in between again to the documents of the others, which took
// them already (deletes are applied in opstamp order, so the earliest
// cursor is the one whose next delete has the smallest opstamp).
DeleteCursor least_advanced_cursor(std::vector<SegmentEntry>& entries) {
  std::size_t least = 0;
  std::optional<Opstamp> least_next;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DeleteOperation* next = entries[i].delete_cursor().get();
    if (next != nullptr && (!least_next || next->opstamp < *least_next)) {
      least = i;
      least_next = next->opstamp;
    }
  }
  return entries[least].delete_cursor();
}

std::vector<SegmentId> sorted_ids(std::vector<SegmentId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string ids_debug(std::span<const SegmentId> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += ids[i].debug();
  }
  return out + "]";
}

// Merges that met damaged segment files. The same merge would meet the
// damage again, at every later commit and in every later run, reading all
// of its segments each time; it is not started again. The record lives in
// the index folder, one merge a line, its segment ids (sorted) apart by
// spaces. Its name begins with "." so it is never a managed file: garbage
// collection leaves it, and a rebuild, which empties the folder, forgets
// it. Merges that failed for other reasons (a full disk) are tried again.
class FailedMerges {
 public:
  static constexpr std::string_view kFile = ".sorbix-failed-merges";

  void load(const Directory& directory) {
    auto bytes = directory.atomic_read(std::string(kFile));
    if (!bytes) return;  // none yet, or unreadable: nothing remembered
    std::lock_guard lock(mutex_);
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    while (!text.empty()) {
      const std::size_t eol = std::min(text.find('\n'), text.size());
      std::string_view line = text.substr(0, eol);
      text.remove_prefix(std::min(eol + 1, text.size()));
      std::vector<SegmentId> ids;
      bool valid = !line.empty();
      while (valid && !line.empty()) {
        const std::size_t sp = std::min(line.find(' '), line.size());
        auto uuid = Uuid::parse(line.substr(0, sp));
        if (!uuid) valid = false;
        else ids.emplace_back(*uuid);
        line.remove_prefix(std::min(sp + 1, line.size()));
      }
      if (valid) merges_.insert(sorted_ids(std::move(ids)));
    }
  }

  bool contains(const std::vector<SegmentId>& ids) const {
    std::lock_guard lock(mutex_);
    return merges_.contains(sorted_ids(ids));
  }

  // Remembers one more merge and rewrites the record, keeping only merges
  // whose segments are all still `present`.
  void add(const Directory& directory, const std::vector<SegmentId>& ids, const SegmentIdSet& present) {
    std::lock_guard lock(mutex_);
    merges_.insert(sorted_ids(ids));
    std::erase_if(merges_, [&](const std::vector<SegmentId>& m) {
      return !std::all_of(m.begin(), m.end(), [&](const SegmentId& id) { return present.contains(id); });
    });
    std::string text;
    for (const auto& m : merges_) {
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (i > 0) text += ' ';
        text += m[i].uuid_string();
      }
      text += '\n';
    }
    if (auto st = directory.atomic_write(std::string(kFile),
                                         {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        !st) {
      LOG_WARN(kLogTarget, "Could not record the failed merge: {}", st.error().display());
    }
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::vector<SegmentId>> merges_;
};

// The files of a merged segment whose writing did not finish, removed when
// it goes out of scope unless kept. A failed merge's output is of no use,
// and left to the next collection it may keep the disk full until then
// (collections follow commits, and on a full disk every later commit
// fails). The names stay recorded; the next collection drops them.
class PartialSegment {
 public:
  explicit PartialSegment(const index::Segment& segment) noexcept : segment_(segment) {}
  PartialSegment(const PartialSegment&) = delete;
  PartialSegment& operator=(const PartialSegment&) = delete;
  ~PartialSegment() {
    if (kept_) return;
    for (std::size_t c = 0; c < index::kNumSegmentComponents; ++c) {
      const auto path = segment_.relative_path(static_cast<index::SegmentComponent>(c));
      if (auto deleted = segment_.index().directory().delete_file(path);
          !deleted && deleted.error().kind() != DeleteError::Kind::FileDoesNotExist) {
        LOG_WARN(kLogTarget, "Failed to remove {} of a failed merge", path.native());
      }
    }
  }
  void keep() noexcept { kept_ = true; }

 private:
  const index::Segment& segment_;
  bool kept_ = false;
};

}  // namespace

struct SegmentUpdater::Inner : std::enable_shared_from_this<SegmentUpdater::Inner> {
  Inner(Index idx, SegmentManager manager, Stamper st, std::shared_ptr<const IndexMeta> meta)
      : index(std::move(idx)), segment_manager(std::move(manager)), stamper(std::move(st)), active_meta(std::move(meta)) {}

  Index index;
  SegmentManager segment_manager;
  Stamper stamper;
  std::atomic<bool> killed{false};
  std::atomic<bool> ordered{false};
  mutable std::shared_mutex meta_mutex;
  std::shared_ptr<const IndexMeta> active_meta;
  // Tasks hold a handle on this record, so the record may be released by
  // the pool's own thread (the pool allows that).
  std::shared_ptr<concurrency::ThreadPool> pool;

  // Merges run on their own pool; the updater thread starts them and puts
  // their results in place. `stopping` refuses new merges; `running` counts
  // the started ones until their end, so stop() can wait for them. The pool
  // is made by the first merge.
  std::mutex merge_pool_mutex;
  std::shared_ptr<concurrency::ThreadPool> merge_pool;
  std::shared_ptr<const MergePolicy> merge_policy = std::make_shared<const LogMergePolicy>();
  Inventory<MergeOperation> merge_operations;
  std::atomic<bool> stopping{false};
  std::mutex running_mutex;
  std::condition_variable running_changed;
  std::size_t running_merges = 0;
  FailedMerges failed_merges;
  // The first failure of a merge's end to write the index (meta.json, the
  // record of its files: a sync that failed, say), until wait_merges says it.
  std::mutex merge_failure_mutex;
  std::optional<SorbixError> merge_failure;
  // Readers offered by the writer's owner (offer_open_readers), by segment.
  mutable std::mutex open_readers_mutex;
  std::unordered_map<SegmentId, index::SegmentReader> open_readers;

  std::optional<index::SegmentReader> open_reader_of(const SegmentId& id) const {
    std::lock_guard lock(open_readers_mutex);
    const auto found = open_readers.find(id);
    if (found == open_readers.end()) return std::nullopt;
    return found->second;
  }

  void consider_merge_options() {
    if (stopping.load()) return;
    SegmentIdSet in_merge;
    for (const auto& op : merge_operations.all()) in_merge.insert(op->segment_ids.begin(), op->segment_ids.end());
    std::vector<std::shared_ptr<const MergeOperation>> ops;
    // Every consideration takes an opstamp, merging or not: merges of
    // uncommitted segments target it, and an index's opstamps follow one rule
    // whatever the merge policy proposes.
    const Opstamp current_opstamp = stamper.stamp();
    if (ordered.load()) {
      // Uncommitted segments may still be missing a neighbour that a worker
      // is writing, so only committed ones merge; a segment in a merge
      // splits the list into runs that merge apart.
      auto [committed, uncommitted] = segment_manager.get_mergeable_segments({});
      std::sort(committed.begin(), committed.end(),
                [](const SegmentMeta& a, const SegmentMeta& b) { return a.id() < b.id(); });
      const Opstamp commit_opstamp = load_active_meta()->opstamp;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= committed.size(); ++i) {
        if (i < committed.size() && !in_merge.contains(committed[i].id())) continue;
        const std::span<const SegmentMeta> run(committed.data() + start, i - start);
        for (auto& c : without_failed(merge_policy->compute_merge_candidates_in_order(run))) {
          ops.push_back(merge_operations.track({commit_opstamp, std::move(c.segment_ids)}));
        }
        start = i + 1;
      }
    } else {
      auto [committed, uncommitted] = segment_manager.get_mergeable_segments(in_merge);
      auto fresh = without_failed(merge_policy->compute_merge_candidates(uncommitted));
      for (auto& c : fresh) ops.push_back(merge_operations.track({current_opstamp, std::move(c.segment_ids)}));
      const Opstamp commit_opstamp = load_active_meta()->opstamp;
      for (auto& c : without_failed(merge_policy->compute_merge_candidates(committed))) {
        ops.push_back(merge_operations.track({commit_opstamp, std::move(c.segment_ids)}));
      }
    }
    for (auto& op : ops) start_merge(std::move(op));
  }

  std::vector<MergeCandidate> without_failed(std::vector<MergeCandidate> candidates) const {
    std::erase_if(candidates, [&](const MergeCandidate& c) {
      if (!failed_merges.contains(c.segment_ids)) return false;
      LOG_DEBUG(kLogTarget, "Not merging {} again: it met damaged files before", ids_debug(c.segment_ids));
      return true;
    });
    return candidates;
  }

  std::shared_ptr<const IndexMeta> load_active_meta() const {
    std::shared_lock lock(meta_mutex);
    return active_meta;
  }

  void start_merge(std::shared_ptr<const MergeOperation> op) {
    SORBIX_ASSERT(!op->segment_ids.empty(), "Segment_ids cannot be empty.");
    auto entries = segment_manager.start_merge(op->segment_ids);
    if (!entries) {
      LOG_WARN(kLogTarget, "Starting the merge failed for the following reason. This is not fatal. {}",
               entries.error().display());
      return;
    }
    LOG_INFO(kLogTarget, "Starting merge  - {}", ids_debug(op->segment_ids));
    std::lock_guard pool_lock(merge_pool_mutex);
    if (stopping.load()) return;
    if (!merge_pool) {
      // Started with the first merge: a writer that commits a few documents
      // and goes (a small update) never starts the merge threads.
      auto created = concurrency::ThreadPool::create(kNumMergeThreads, "merge_thread_");
      if (!created) {
        LOG_WARN(kLogTarget, "Failed to spawn segment merging thread; not merging {}", ids_debug(op->segment_ids));
        return;
      }
      merge_pool = std::move(*created);
    }
    {
      std::lock_guard lock(running_mutex);
      ++running_merges;
    }
    merge_pool->spawn([self = shared_from_this(), op = std::move(op), entries = std::move(*entries)]() mutable {
      // A merge that throws (out of memory in a helper) is a cancelled
      // merge: the count must still drop, or ending the writer would wait
      // for it forever.
      try {
        self->run_merge(*op, std::move(entries));
      } catch (const std::exception& e) {
        LOG_WARN(kLogTarget, "Merge of {} was cancelled: {}", ids_debug(op->segment_ids), e.what());
      }
      op.reset();  // its segments leave the merge before the count drops
      std::lock_guard lock(self->running_mutex);
      --self->running_merges;
      self->running_changed.notify_all();
    });
  }

  // On a merge thread: writes the merged segment, then has the updater
  // thread put it in place of its sources.
  void run_merge(const MergeOperation& op, std::vector<SegmentEntry> entries) {
    std::uint64_t num_docs = 0;
    for (const SegmentEntry& e : entries) num_docs += e.meta().num_docs();
    std::optional<SegmentEntry> merged;
    if (num_docs > 0) {
      auto written = write_merged_segment(op, entries);
      if (!written) {
        LOG_WARN(kLogTarget, "Merge of {} was cancelled: {}", ids_debug(op.segment_ids), written.error().display());
        if (is_damage(written.error())) {
          SegmentIdSet present;
          for (const SegmentEntry& e : segment_manager.segment_entries()) present.insert(e.segment_id());
          failed_merges.add(index.directory(), op.segment_ids, present);
        }
        return;
      }
      merged.emplace(std::move(*written));
    }
    entries.clear();
    if (killed.load()) return;  // "Segment updater killed": never installed
    auto [future, sender] = FutureResult<void>::create(std::string(kLostFuture));
    pool->spawn([self = shared_from_this(), &op, merged = std::move(merged), sender = std::move(sender)]() mutable {
      sender.send_from([&] { return self->end_merge(op, std::move(merged)); });
    });
    if (auto ended = std::move(future).wait(); !ended) {
      LOG_DEBUG(kLogTarget, "End of merge of {} failed: {}", ids_debug(op.segment_ids), ended.error().display());
      if (ended.error().kind() == SorbixErrorKind::IoError) {
        std::lock_guard lock(merge_failure_mutex);
        if (!merge_failure) merge_failure = std::move(ended.error());
      }
    }
  }

  Result<SegmentEntry> write_merged_segment(const MergeOperation& op, std::vector<SegmentEntry>& entries) {
    // In order, the merged segment stands where its first source stood.
    const index::Segment merged_segment = ordered.load()
                                              ? index.new_segment(SegmentId::ordered(entries.front().meta().id().order_key()))
                                              : index.new_segment();
    PartialSegment output(merged_segment);
    std::vector<index::Segment> segments;
    for (SegmentEntry& entry : entries) {
      // The merge reads every file of its segments whole, so their
      // checksums cost little more here, and damage is found before it is
      // copied into the merged segment.
      SORBIX_TRY(index.segment(entry.meta()).verify_files());
      SORBIX_TRY(advance_deletes(index.segment(entry.meta()), entry, op.target_opstamp));
      segments.push_back(index.segment(entry.meta()));
    }
    DeleteCursor cursor = least_advanced_cursor(entries);
    SORBIX_ASSIGN_OR_RETURN(auto&& merger, IndexMerger::open(index.schema(), index.settings(), segments));
    SORBIX_ASSIGN_OR_RETURN(auto&& serializer, SegmentSerializer::for_segment(merged_segment, true));
    SORBIX_ASSIGN_OR_RETURN(auto&& num_docs, merger.write(std::move(serializer)));
    output.keep();
    return SegmentEntry(index.new_segment_meta(merged_segment.id(), num_docs), std::move(cursor), nullptr);
  }

  // On the updater thread.
  Status end_merge(const MergeOperation& op, std::optional<SegmentEntry> merged) {
    LOG_INFO(kLogTarget, "End merge {}", merged ? merged->meta().debug() : std::string("None"));
    if (merged) {
      DeleteCursor cursor = merged->delete_cursor();
      const Opstamp committed = load_active_meta()->opstamp;
      if (const DeleteOperation* d = cursor.get(); d != nullptr && d->opstamp < committed) {
        if (auto s = advance_deletes(index.segment(merged->meta()), *merged, committed); !s) {
          LOG_ERROR(kLogTarget, "Merge of {} was cancelled (advancing deletes failed): {}", ids_debug(op.segment_ids),
                    s.error().display());
          return s;
        }
      }
    }
    auto previous_meta = load_active_meta();
    SORBIX_ASSIGN_OR_RETURN(auto&& status, segment_manager.end_merge(op.segment_ids, std::move(merged)));
    if (status == SegmentsStatus::Committed) {
      if (auto s = save_metas(previous_meta->opstamp, previous_meta->payload); !s) return s;
    }
    consider_merge_options();
    previous_meta.reset();
    // A record of the files that could not be written fails the merge's end
    // as at a commit (the merge itself is in place).
    if (auto gc = index.garbage_collect_files(); !gc && gc.error().kind() == SorbixErrorKind::IoError) {
      return std::unexpected(std::move(gc.error()));
    }
    return {};
  }

  Status save_metas(Opstamp opstamp, std::optional<std::string> payload) {
    if (killed.load()) return {};
    std::vector<SegmentMeta> segments = segment_manager.committed_segment_metas();
    if (ordered.load()) {
      std::sort(segments.begin(), segments.end(),
                [](const SegmentMeta& a, const SegmentMeta& b) { return a.id() < b.id(); });
    } else {
      std::stable_sort(segments.begin(), segments.end(),
                       [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });
    }
    auto meta = std::make_shared<IndexMeta>();
    meta->index_settings = index.settings();
    meta->segments = std::move(segments);
    meta->schema = index.schema();
    meta->opstamp = opstamp;
    meta->payload = std::move(payload);
    if (auto s = index.save_metas(*meta); !s) return s;
    std::unique_lock lock(meta_mutex);
    active_meta = std::move(meta);
    return {};
  }

  Result<Opstamp> commit(Opstamp opstamp, std::optional<std::string> payload) {
    std::vector<SegmentEntry> entries = segment_manager.segment_entries();
    for (SegmentEntry& entry : entries) {
      const index::Segment segment = index.segment(entry.meta());
      const std::optional<index::SegmentReader> open = open_reader_of(segment.id());
      SORBIX_TRY(advance_deletes(segment, entry, opstamp, open ? &*open : nullptr, AllDeleted::Unwritten));
    }
    // A segment whose every document is deleted leaves here, as writing the
    // metas would drop it: its deletes file was never written (a log that
    // grows replaces the small segment its last update made, every time).
    std::erase_if(entries, [](const SegmentEntry& entry) { return entry.meta().num_docs() == 0; });
    segment_manager.commit(std::move(entries));
    SORBIX_TRY(save_metas(opstamp, std::move(payload)));
    // Files that stay behind are retried by the next collection. A record of
    // the files that could not be written (its sync failed) is the commit's
    // failure: the index is whole (the previous record names more files, not
    // fewer), but a disk that fails a sync is said.
    auto gc = index.garbage_collect_files();
    if (!gc && gc.error().kind() != SorbixErrorKind::IoError) {
      LOG_WARN(kLogTarget, "Garbage collection failed: {}", gc.error().display());
    }
    consider_merge_options();
    if (!gc && gc.error().kind() == SorbixErrorKind::IoError) return std::unexpected(std::move(gc.error()));
    return opstamp;
  }
};

Result<SegmentUpdater> SegmentUpdater::create(const Index& index, Stamper stamper, const DeleteCursor& delete_cursor) {
  SORBIX_ASSIGN_OR_RETURN(auto&& metas, index.load_metas());
  SegmentManager manager = SegmentManager::from_segments(metas.segments, delete_cursor);
  auto pool = concurrency::ThreadPool::create_single("segment_updater");
  if (!pool) return std::unexpected(SorbixError::system_error("Failed to spawn segment updater thread"));
  auto inner = std::make_shared<Inner>(index, std::move(manager), std::move(stamper),
                                       std::make_shared<const IndexMeta>(std::move(metas)));
  inner->pool = std::move(*pool);
  inner->failed_merges.load(index.directory());
  return SegmentUpdater(std::move(inner));
}

template <class T, class F>
FutureResult<T> SegmentUpdater::schedule_task(F task) const {
  if (inner_->killed.load()) return FutureResult<T>::failed(SorbixError::system_error("Segment updater killed"));
  auto [future, sender] = FutureResult<T>::create(std::string(kLostFuture));
  inner_->pool->spawn([inner = inner_, task = std::move(task), sender = std::move(sender)]() mutable {
    sender.send_from([&] { return task(*inner); });
  });
  return std::move(future);
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
  return schedule_task<void>([entry = std::move(entry)](Inner& inner) mutable -> Status {
    inner.segment_manager.add_segment(std::move(entry));
    inner.consider_merge_options();
    return {};
  });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const {
  return schedule_task<Opstamp>([opstamp, payload = std::move(payload)](Inner& inner) mutable {
    return inner.commit(opstamp, std::move(payload));
  });
}

void SegmentUpdater::offer_open_readers(std::span<const index::SegmentReader> readers) const {
  std::unordered_map<SegmentId, index::SegmentReader> by_id;
  for (const index::SegmentReader& reader : readers) by_id.insert_or_assign(reader.segment_id(), reader);
  {
    std::lock_guard lock(inner_->open_readers_mutex);
    inner_->open_readers.swap(by_id);
  }
  // The readers given up may hold the last maps of segments a commit removed.
  directory::detail::ReleaseBatch removed_files;
  by_id.clear();
}

void SegmentUpdater::kill() const noexcept { inner_->killed.store(true); }

void SegmentUpdater::preserve_document_order() const noexcept { inner_->ordered.store(true); }

Status SegmentUpdater::wait_merges() const {
  Inner& inner = *inner_;
  {
    std::unique_lock lock(inner.running_mutex);
    inner.running_changed.wait(lock, [&] { return inner.running_merges == 0; });
  }
  std::lock_guard lock(inner.merge_failure_mutex);
  if (!inner.merge_failure) return {};
  SorbixError failure = std::move(*inner.merge_failure);
  inner.merge_failure.reset();
  return std::unexpected(std::move(failure));
}

void SegmentUpdater::stop() const {
  Inner& inner = *inner_;
  // Started merges run to their end and are installed (a program that
  // commits once and drops its writer still gets its committed segments
  // merged); no new merge starts.
  inner.stopping.store(true);
  {
    std::unique_lock lock(inner.running_mutex);
    inner.running_changed.wait(lock, [&] { return inner.running_merges == 0; });
  }
  kill();
  // A task lets go of the updater's state only after it has answered, so
  // the last hold on it can be the updater thread's: that thread would then
  // free the state, and detach, after the writer is gone. Once a task queued
  // behind every other has run, the updater thread holds nothing, and the
  // state (and the thread, joined) goes with the writer.
  {
    auto [drained, idle] = FutureResult<void>::create(std::string(kLostFuture));
    inner.pool->spawn([idle = std::move(idle)]() mutable { idle.send({}); });
    (void)std::move(drained).wait();
  }
  // The merge threads are idle: end them here rather than leave them to the
  // last owner of the updater, which may be one of its own threads.
  std::shared_ptr<concurrency::ThreadPool> merge_pool;
  {
    std::lock_guard lock(inner.merge_pool_mutex);
    merge_pool = std::move(inner.merge_pool);
  }
  merge_pool.reset();
  // The readers offered by the writer's owner are often the last holders of
  // the segments this writer's commits removed.
  std::unordered_map<SegmentId, index::SegmentReader> offered;
  {
    std::lock_guard lock(inner.open_readers_mutex);
    offered.swap(inner.open_readers);
  }
  directory::detail::ReleaseBatch removed_files;
  offered.clear();
}

std::shared_ptr<const MergePolicy> SegmentUpdater::get_merge_policy() const { return inner_->merge_policy; }

bool SegmentUpdater::is_alive() const noexcept { return !inner_->killed.load(); }

std::shared_ptr<const IndexMeta> SegmentUpdater::load_meta() const {
  std::shared_lock lock(inner_->meta_mutex);
  return inner_->active_meta;
}

Status SegmentUpdater::save_metas(Opstamp opstamp, std::optional<std::string> payload) const {
  return inner_->save_metas(opstamp, std::move(payload));
}

const Index& SegmentUpdater::index() const noexcept { return inner_->index; }

const Stamper& SegmentUpdater::stamper() const noexcept { return inner_->stamper; }

std::vector<SegmentEntry> SegmentUpdater::segment_entries() const { return inner_->segment_manager.segment_entries(); }

Status save_new_metas(const schema::Schema& schema, const IndexSettings& settings, const Directory& directory) {
  if (auto s = index::save_metas(IndexMeta::for_new_index(schema, settings), directory); !s) return s;
  SORBIX_TRY_WITH(SorbixError::io, directory.sync_directory());
  return {};
}

}  // namespace sorbix::indexer
