#include "sorbix/indexer/segment_updater.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "sorbix/common/log.h"
#include "sorbix/indexer/deletes.h"

namespace sorbix::indexer {

namespace {

constexpr std::string_view kLogTarget = "sorbix::indexer::segment_updater";
constexpr std::string_view kLostFuture = "A segment_updater future did not succeed. This should never happen.";

}  // namespace

struct SegmentUpdater::Inner {
  Inner(Index idx, SegmentManager manager, Stamper st, std::shared_ptr<const IndexMeta> meta)
      : index(std::move(idx)), segment_manager(std::move(manager)), stamper(std::move(st)), active_meta(std::move(meta)) {}

  Index index;
  SegmentManager segment_manager;
  Stamper stamper;
  std::atomic<bool> killed{false};
  mutable std::shared_mutex meta_mutex;
  std::shared_ptr<const IndexMeta> active_meta;
  // Tasks hold a handle on this record, so the record may be released by
  // the pool's own thread (the pool allows that).
  std::shared_ptr<core::ThreadPool> pool;

  Status save_metas(Opstamp opstamp, std::optional<std::string> payload) {
    if (killed.load()) return {};
    std::vector<SegmentMeta> segments = segment_manager.committed_segment_metas();
    std::stable_sort(segments.begin(), segments.end(),
                     [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });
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
      if (auto s = advance_deletes(segment, entry, opstamp); !s) return std::unexpected(std::move(s.error()));
    }
    segment_manager.commit(std::move(entries));
    if (auto s = save_metas(opstamp, std::move(payload)); !s) return std::unexpected(std::move(s.error()));
    // Files that stay behind are retried by the next collection.
    if (auto gc = index.garbage_collect_files(); !gc) {
      LOG_WARN(kLogTarget, "Garbage collection failed: {}", gc.error().display());
    }
    return opstamp;
  }
};

Result<SegmentUpdater> SegmentUpdater::create(const Index& index, Stamper stamper, const DeleteCursor& delete_cursor) {
  auto metas = index.load_metas();
  if (!metas) return std::unexpected(std::move(metas.error()));
  SegmentManager manager = SegmentManager::from_segments(metas->segments, delete_cursor);
  auto pool = core::ThreadPool::create_single("segment_updater");
  if (!pool) return std::unexpected(SorbixError::system_error("Failed to spawn segment updater thread"));
  auto inner = std::make_shared<Inner>(index, std::move(manager), std::move(stamper),
                                       std::make_shared<const IndexMeta>(std::move(*metas)));
  inner->pool = std::move(*pool);
  return SegmentUpdater(std::move(inner));
}

template <class T, class F>
FutureResult<T> SegmentUpdater::schedule_task(F task) const {
  if (inner_->killed.load()) return FutureResult<T>::failed(SorbixError::system_error("Segment updater killed"));
  auto [future, sender] = FutureResult<T>::create(std::string(kLostFuture));
  inner_->pool->spawn([inner = inner_, task = std::move(task), sender = std::move(sender)]() mutable {
    sender.send(task(*inner));
  });
  return std::move(future);
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
  return schedule_task<void>([entry = std::move(entry)](Inner& inner) mutable -> Status {
    inner.segment_manager.add_segment(std::move(entry));
    return {};
  });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const {
  return schedule_task<Opstamp>([opstamp, payload = std::move(payload)](Inner& inner) mutable {
    return inner.commit(opstamp, std::move(payload));
  });
}

void SegmentUpdater::kill() const noexcept { inner_->killed.store(true); }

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
  if (auto s = directory.sync_directory(); !s) return std::unexpected(SorbixError::io(std::move(s.error())));
  return {};
}

}  // namespace sorbix::indexer
