/*
 * Tracks the live segments of an index in two registers, uncommitted and committed, and moves them
 * between the two. New segments enter the uncommitted register, and a commit replaces the contents
 * of both with one committed list. A merge copies its sources out of the register that holds them
 * all, runs without the lock, and at its end looks them up again, since a commit may have moved
 * them meanwhile. The registers do no locking of their own: the manager's mutex guards both,
 * shared for reads and exclusive for changes. Results are copies, so callers can keep them after
 * the lock is gone.
 */
#include "sorbix/indexer/segment_manager.h"

#include <mutex>
#include <string>

#include <fmt/core.h>

#include "sorbix/common/assert.h"
#include "sorbix/common/log.h"

namespace sorbix::indexer {

namespace {

constexpr std::string_view kLogTarget = "sorbix::indexer::segment_manager";

std::string debug_ids(std::span<const SegmentId> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += ids[i].debug();
  }
  out += "]";
  return out;
}

}  // namespace

// ---- SegmentRegister ----

SegmentRegister::SegmentRegister(std::span<const SegmentMeta> metas, const DeleteCursor& cursor) {
  // Every entry starts from the same delete cursor position. If two metas carry one id, the later
  // one stays.
  for (const SegmentMeta& meta : metas) add_segment_entry(SegmentEntry(meta, cursor, nullptr));
}

void SegmentRegister::add_segment_entry(SegmentEntry entry) {
  // The id is copied out first because the entry is moved from in the next statement. An entry
  // already held under that id is replaced.
  const SegmentId id = entry.segment_id();
  entries_.insert_or_assign(id, std::move(entry));
}

// Entries come in the map's own order, not the order they were added, so a caller that needs an
// order has to sort, as the updater does before it writes the metas.
std::vector<SegmentEntry> SegmentRegister::segment_entries() const {
  std::vector<SegmentEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

std::vector<SegmentMeta> SegmentRegister::segment_metas() const {
  std::vector<SegmentMeta> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry.meta());
  return out;
}

std::vector<SegmentId> SegmentRegister::segment_ids() const {
  std::vector<SegmentId> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(id);
  return out;
}

// An empty list counts as contained, so a merge of no segments would match the uncommitted
// register; the updater asserts that its list is not empty.
bool SegmentRegister::contains_all(std::span<const SegmentId> ids) const {
  for (const SegmentId& id : ids) {
    if (!entries_.contains(id)) return false;
  }
  return true;
}

std::optional<SegmentEntry> SegmentRegister::get(const SegmentId& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<SegmentMeta> SegmentRegister::get_mergeable_segments(const SegmentIdSet& in_merge) const {
  std::vector<SegmentMeta> out;
  for (const auto& [id, entry] : entries_) {
    if (!in_merge.contains(id)) out.push_back(entry.meta());
  }
  return out;
}

void SegmentRegister::remove_empty_segments() {
  // num_docs() counts live documents, so this drops segments whose documents are all deleted.
  std::erase_if(entries_, [](const auto& item) { return item.second.meta().num_docs() == 0; });
}

// ---- SegmentManager ----

SegmentManager SegmentManager::from_segments(std::span<const SegmentMeta> metas, const DeleteCursor& cursor) {
  SegmentManager manager;
  manager.committed_ = SegmentRegister(metas, cursor);
  return manager;
}

// A mutex cannot be moved, so the new manager gets a fresh one. The other's registers are taken
// without a lock, which requires that no other thread uses it yet.
SegmentManager::SegmentManager(SegmentManager&& other) noexcept
    : uncommitted_(std::move(other.uncommitted_)), committed_(std::move(other.committed_)) {}

void SegmentManager::add_segment(SegmentEntry entry) {
  std::unique_lock lock(mutex_);
  uncommitted_.add_segment_entry(std::move(entry));
}

// The given entries become the whole state: a segment added after the caller took its
// segment_entries() would be lost here. The updater runs adds, commits and merge ends on its
// single thread, which keeps the two steps together.
void SegmentManager::commit(std::vector<SegmentEntry> entries) {
  std::unique_lock lock(mutex_);
  committed_.clear();
  uncommitted_.clear();
  for (auto& entry : entries) committed_.add_segment_entry(std::move(entry));
}

std::vector<SegmentEntry> SegmentManager::segment_entries() const {
  std::shared_lock lock(mutex_);
  std::vector<SegmentEntry> out = uncommitted_.segment_entries();
  std::vector<SegmentEntry> committed = committed_.segment_entries();
  out.insert(out.end(), std::make_move_iterator(committed.begin()), std::make_move_iterator(committed.end()));
  return out;
}

std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> SegmentManager::get_mergeable_segments(
    const SegmentIdSet& in_merge) const {
  std::shared_lock lock(mutex_);
  return {committed_.get_mergeable_segments(in_merge), uncommitted_.get_mergeable_segments(in_merge)};
}

std::vector<SegmentMeta> SegmentManager::committed_segment_metas() {
  {
    // The exclusive lock has to end with this block, as the same thread may not take the mutex
    // again while holding it.
    std::unique_lock lock(mutex_);
    committed_.remove_empty_segments();
  }
  std::shared_lock lock(mutex_);
  return committed_.segment_metas();
}

// The sources must all sit in one register; one uncommitted and one committed segment are refused.
// Entries come back in the order of ids. Nothing is marked as merging here: the caller keeps that
// record.
Result<std::vector<SegmentEntry>> SegmentManager::start_merge(std::span<const SegmentId> ids) const {
  std::shared_lock lock(mutex_);
  const SegmentRegister* source = nullptr;
  if (uncommitted_.contains_all(ids)) {
    source = &uncommitted_;
  } else if (committed_.contains_all(ids)) {
    source = &committed_;
  } else {
    return std::unexpected(
        SorbixError::invalid_argument("Merge operation sent for segments that are not all uncommitted or committed."));
  }
  std::vector<SegmentEntry> out;
  out.reserve(ids.size());
  for (const SegmentId& id : ids) {
    auto entry = source->get(id);
    SORBIX_ASSERT(entry.has_value(),
                  fmt::format("Segment id not found {}. Should never happen because of the contains all if-block.",
                              id.debug()));
    out.push_back(std::move(*entry));
  }
  return out;
}

// If segments A and B start merging uncommitted and a commit follows, they are found committed
// here, and the returned status tells the updater to write the metas again. On an error neither
// register has changed.
Result<SegmentsStatus> SegmentManager::end_merge(std::span<const SegmentId> merged_ids,
                                                 std::optional<SegmentEntry> merged) {
  std::unique_lock lock(mutex_);
  SegmentRegister* target = nullptr;
  SegmentsStatus status = SegmentsStatus::Uncommitted;
  if (uncommitted_.contains_all(merged_ids)) {
    target = &uncommitted_;
  } else if (committed_.contains_all(merged_ids)) {
    target = &committed_;
    status = SegmentsStatus::Committed;
  } else {
    const auto committed_ids = committed_.segment_ids();
    const auto uncommitted_ids = uncommitted_.segment_ids();
    LOG_WARN(kLogTarget, "segment_ids: {}, committed_ids: {}, uncommitted_ids {}", debug_ids(merged_ids),
             debug_ids(committed_ids), debug_ids(uncommitted_ids));
    LOG_WARN(kLogTarget, "couldn't find segment in SegmentManager");
    return std::unexpected(SorbixError::invalid_argument(
        "The segments that were merged could not be found in the SegmentManager. This is not necessarily a bug, "
        "and can happen after a rollback for instance."));
  }
  // Removal and insertion share one lock, so no reader sees both the sources and their result, or
  // neither. Without a merged entry, when no live document was left, the sources simply go.
  for (const SegmentId& id : merged_ids) target->remove_segment(id);
  if (merged) target->add_segment_entry(std::move(*merged));
  return status;
}

}  // namespace sorbix::indexer
