#include "threadseek/index/index_update.h"

#include "log_preparation.h"
#include "pass_notices.h"
#include "update_internal.h"

#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/common/work_pool.h"
#include "threadseek/base/config.h"
#include "threadseek/base/dates.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/log_bytes.h"

namespace threadseek {
namespace fs = std::filesystem;
using namespace index_internal;

namespace index_internal {

// A time in milliseconds from the environment variable `name`, else
// `fallback`.
std::chrono::milliseconds env_milliseconds(const char* name, std::chrono::milliseconds fallback) {
  if (const char* text = std::getenv(name)) {
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(text, text + std::strlen(text), ms);
    if (ec == std::errc() && *end == '\0') return std::chrono::milliseconds(ms);
  }
  return fallback;
}

Result<std::optional<LogOffsets>> committed_log_offsets(const fs::path& cache_dir, const CacheMetadata& metadata,
                                                        ConversationIndex& index) {
  if (index.is_new()) return std::nullopt;
  // The settings are the cache's: a line is used only for a log that is not
  // to be read again, whose documents were made with them.
  const ParserSettings settings = ParserSettings::of(Config::get());
  if (metadata.document_settings != settings) return std::nullopt;
  std::optional<LogOffsets> record = LogOffsets::load(cache_dir / kLogOffsetsFileName);
  if (!record || (record->older_settings && *record->older_settings != settings)) return std::nullopt;
  record->older_settings.reset();
  SORBIX_ASSIGN_OR_RETURN(const std::uint64_t committed, index.committed_opstamp());
  if (record->opstamp != committed) return std::nullopt;
  return record;
}

}  // namespace index_internal

namespace {

// How often a long pass commits what it has indexed so far, so that a pass
// that is killed resumes from there. THREADSEEK_COMMIT_INTERVAL_MS replaces
// it (tests and measurements); 0 commits after every file.
std::chrono::milliseconds commit_interval() {
  return env_milliseconds("THREADSEEK_COMMIT_INTERVAL_MS", std::chrono::seconds(5));
}

// Totals and per-session counts from the entries of the cache. The counts
// they replace go to `previous` when given (true then when they were
// replaced).
bool recompute_totals(CacheMetadata& metadata, std::map<std::string, std::uint64_t>* previous = nullptr) {
  std::uint64_t total = 0;
  bool all_backfilled = true;
  for (const auto& [path, file] : metadata.indexed_files) {
    total += file.entry_count;
    all_backfilled = all_backfilled && file.counts_backfilled;
  }
  metadata.total_entries = total;
  if (all_backfilled) {
    if (previous != nullptr) previous->swap(metadata.session_counts);
    metadata.session_counts.clear();
    for (const auto& [path, file] : metadata.indexed_files) {
      for (const auto& [session, n] : file.conversation_counts) metadata.session_counts[session] += n;
    }
  }
  return all_backfilled;
}

// The metadata of a discovered log: what its discovery read when given
// (`known`), else read now. The errno of reading it, 0 when it was read.
int metadata_of(const std::string& path, const DiscoveredLog* known, struct stat& info) {
  if (known == nullptr) return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
  if (known->stat_error != 0) return known->stat_error;
  info.st_dev = static_cast<dev_t>(known->device);
  info.st_ino = static_cast<ino_t>(known->inode);
  info.st_size = static_cast<off_t>(known->size);
  info.st_mtim = known->modified;
  info.st_ctim = known->changed;
  return 0;
}

}  // namespace

void PendingSave::write_offsets() const {
  // After the cache it goes with: a record that names a newer cache entry
  // than the file holds is never used. Not synced (checksummed): lost or
  // torn, it only sends the grown logs the whole way once.
  if (!offsets) return;
  if (auto written = replace_record_file(offsets->file, offsets->offsets.encode()); !written) {
    LOG_DEBUG(kCacheTarget, "Cannot record the offsets of the indexed logs in {}: {}", path_display(offsets->file),
              written.error().chain_text());
    ::unlink(offsets->file.c_str());
  }
}

Result<void> PendingSave::save_cache(const CacheManager& cache) const {
  if (staged) {
    SORBIX_TRY(staged->put_in_place());
  } else {
    SORBIX_TRY(cache.save());
  }
  if (files_processed > 0) {
    LOG_INFO(kCacheTarget, "Incremental indexing complete: {} files processed, {} entries added", files_processed,
             entries_added);
  } else {
    LOG_INFO(kCacheTarget, "No files needed indexing");
  }
  return {};
}

Result<void> finish_pass(const CacheManager& cache, const std::optional<PendingSave>& pending, PassEnd end) {
  // The lock goes last, however the end ends (a save that throws included):
  // declared first, it is released after the writer's end below is waited
  // for.
  struct LockRelease {
    IndexLock* lock;
    ~LockRelease() {
      if (lock != nullptr) lock->release();
    }
  } release{end.lock};
  Result<void> merged;
  auto end_writer = [&end, &merged] {
    if (end.merges_fail_pass) merged = end.writer->end_merges();
    end.writer.reset();
  };
  // With nothing to save or to run beside it (a pass that found nothing to
  // do), the writer ends here: a worker would only add its hand-off.
  std::optional<sorbix::Task<void>> writer_end;
  if (end.writer && !pending && !end.beside_save) {
    end_writer();
  } else if (end.writer) {
    writer_end.emplace(sorbix::submit(end_writer));
  }
  auto save = [&]() -> Result<void> {
    Result<void> outcome = pending ? pending->save_cache(cache) : Result<void>();
    if (end.saved) end.saved(outcome);
    return outcome;
  };
  Result<void> saved;
  if (end.beside_save) {
    sorbix::Task<Result<void>> saving = sorbix::submit(save);
    end.beside_save();
    saved = saving.get();
  } else {
    saved = save();
  }
  Result<void> outcome = saved;
  if (outcome && end.merges_fail_pass) {
    if (writer_end) std::exchange(writer_end, std::nullopt)->get();
    outcome = std::move(merged);
  }
  if (outcome) mark_index_complete(cache.cache_dir());
  if (saved && pending) pending->write_offsets();
  if (writer_end) writer_end->get();
  return outcome;
}

namespace {

// The indexing times of a pass's cache entries. Each is the clock read
// before the pass examined any log, so that a log written after it was read
// never has a time older than the second of its entry (the entry is then
// not trusted, and the log read again); entries recorded one after another
// follow it by a nanosecond each, within its second, so that the cache's
// project list (newest first) keeps the order in which the pass recorded
// them.
class IndexingStamps {
 public:
  sorbix::DateTime take() {
    constexpr std::int64_t kSecond = 1'000'000'000;
    const std::int64_t start = start_.into_timestamp_nanos();
    const std::int64_t last_of_second = start - start % kSecond + kSecond - 1;
    return sorbix::DateTime::from_timestamp_nanos(std::min(start + taken_++, last_of_second));
  }
  // The clock reading every entry of the pass is dated from.
  sorbix::DateTime start() const noexcept { return start_; }

 private:
  sorbix::DateTime start_ = indexing_clock_now();
  std::int64_t taken_ = 0;
};

// The cache entry of a log indexed now: as a whole reindex of the bytes read
// would make it. An appended log's counts are those of `base`, the entry it
// was read on from, and those of its new lines.
FileMetadata indexed_file_entry(const PreparedFile& prepared, const FileMetadata* base, IndexingStamps& stamps) {
  FileMetadata file;
  file.size = prepared.parsed.size;
  file.modified = prepared.parsed.modified;
  file.indexed_at = stamps.take();
  file.entry_count = prepared.count;
  file.conversation_counts = prepared.conversation_counts;
  if (prepared.appended) {
    file.entry_count += base->entry_count;
    for (const auto& [session, n] : base->conversation_counts) file.conversation_counts[session] += n;
  }
  file.counts_backfilled = true;
  return file;
}

// Puts the entry of a log whose new documents are committed in the cache:
// its documents are now those of the settings the cache records.
FileMetadata& record_entry(CacheMetadata& metadata, const fs::path& path, FileMetadata entry) {
  metadata.logs_to_read_again.erase(path.native());
  return metadata.indexed_files[path] = std::move(entry);
}

// The record of how far each log was read, as a pass changes it: what the
// record said at the start of the pass when that still holds (same commit,
// same parser settings), each log indexed by the pass set anew.
class OffsetsUpdate {
 public:
  // The record of the cache folder, when it goes with the index's last
  // commit and the settings of this process; else an empty one.
  static Result<OffsetsUpdate> load(const CacheManager& cache, ConversationIndex& index) {
    OffsetsUpdate out;
    out.file_ = cache.cache_dir() / kLogOffsetsFileName;
    SORBIX_ASSIGN_OR_RETURN(std::optional<LogOffsets> record,
                            committed_log_offsets(cache.cache_dir(), cache.metadata(), index));
    if (record) out.offsets_ = std::move(*record);
    return out;
  }

  // Where a queued log of `size` bytes can be read on from: it has a
  // record that goes with its cache entry, it grew past that entry's size,
  // and its last line was complete (a last line that gave a document could
  // still change).
  std::optional<AppendFrom> append_from(const std::string& path, const FileMetadata* entry, std::uint64_t size) const {
    if (entry == nullptr || size < entry->size) return std::nullopt;
    const auto found = offsets_.logs.find(path);
    if (found == offsets_.logs.end() || !found->second.matches(*entry) || found->second.tail_kept ||
        found->second.offset == 0 || found->second.offset > entry->size) {
      return std::nullopt;
    }
    // A log of the size it had is queued when its time does not prove it
    // unchanged: its bytes, all indexed, are checked against the record.
    if (size == entry->size && found->second.offset != size) return std::nullopt;
    return AppendFrom{.offset = found->second, .entry = *entry};
  }

  // Whether a log cached as `entry` still has every byte the record names
  // for it (log_bytes_as_recorded); reads the log. A log so proven whose
  // sighting settles it is settled from then on.
  bool proves_unchanged(const std::string& path, const FileMetadata& entry) {
    const std::optional<LogSighting> seen = log_bytes_as_recorded(offsets_, path, entry);
    if (!seen) return false;
    if (seen->settles) {
      offsets_.logs.find(path)->second.settled = seen->identity;
      settled_since_load_ = true;
    }
    return true;
  }

  // Whether a log cached as `entry`, of which a stat shows `now`, is as a
  // read or a proof of its bytes left it (log_settled); reads nothing.
  bool settled(const std::string& path, const FileMetadata& entry, const FileIdentity& now) const {
    return log_settled(offsets_, path, entry, now);
  }

  // The record as loaded with the logs settled by this pass, for a pass that
  // indexed nothing: the commit and the cache entries it goes with are still
  // those. None when no log was settled.
  std::shared_ptr<const PendingOffsets> settled_only() const {
    if (!settled_since_load_) return nullptr;
    return std::make_shared<const PendingOffsets>(PendingOffsets{.file = file_, .offsets = offsets_});
  }

  // A log indexed by the pass, with its new cache entry: the one place that
  // makes a log's line of the record, from where its read ended and the
  // entry. A log whose whole read gave no message keeps the documents it had
  // in the index (if any), which its bytes no longer tell: its line has the
  // offset 0, from which nothing is read on, so its next growth is read
  // whole; it settles all the same (read again unchanged, it would give no
  // message again), and an empty one is proven by its 0 bytes.
  void indexed(const std::string& path, const PreparedFile& prepared, const FileMetadata& entry) {
    const ReadEnd& read = prepared.read_end;
    LogOffset line{.device = read.device,
                   .inode = read.inode,
                   .size = entry.size,
                   .modified = entry.modified.into_timestamp_secs(),
                   .entry_count = entry.entry_count,
                   .offset = read.offset,
                   .lines = read.lines,
                   .tail_kept = read.tail_kept,
                   .prefix_checksum = read.checksum,
                   .settled = std::nullopt};
    if (!prepared.appended && prepared.count == 0) {
      line.offset = line.lines = 0;
      line.tail_kept = false;
      line.prefix_checksum = log_checksum({});
    }
    // Only the sighting of the very file and size the entry names.
    if (read.settled && static_cast<std::uint64_t>(read.settled->size) == entry.size &&
        static_cast<std::uint64_t>(read.settled->dev) == read.device &&
        static_cast<std::uint64_t>(read.settled->ino) == read.inode &&
        read.settled->mtime.tv_sec == line.modified) {
      line.settled = read.settled;
    }
    offsets_.logs.insert_or_assign(path, std::move(line));
  }

  // The record to write once `metadata` is saved, tied to the commit just
  // made: only logs the cache still holds, and not those to be read again
  // (their lines were made with other settings than the cache's).
  Result<std::shared_ptr<const PendingOffsets>> finish(const CacheMetadata& metadata, ConversationIndex& index) {
    SORBIX_ASSIGN_OR_RETURN(offsets_.opstamp, index.committed_opstamp());
    // The record and the cache keep their paths in one order: one walk over
    // both. A log's key is mostly the very text of its entry's, which one
    // comparison of bytes finds; the order (whose comparison of equal paths
    // walks them byte by byte) steps over the entries of logs without a line.
    const PathTextLess less;
    const auto cached_end = metadata.indexed_files.end();
    auto cached = metadata.indexed_files.begin();
    for (auto log = offsets_.logs.begin(); log != offsets_.logs.end();) {
      while (cached != cached_end && cached->first != log->first && less(cached->first, log->first)) ++cached;
      if (cached != cached_end && (cached->first == log->first || !less(log->first, cached->first)) &&
          (metadata.logs_to_read_again.empty() || !metadata.logs_to_read_again.contains(log->first))) {
        ++cached;
        ++log;
      } else {
        log = offsets_.logs.erase(log);
      }
    }
    return std::make_shared<const PendingOffsets>(PendingOffsets{.file = file_, .offsets = std::move(offsets_)});
  }

 private:
  fs::path file_;
  LogOffsets offsets_;
  bool settled_since_load_ = false;
};

// What a pass that queued logs has indexed: the cache entries of the logs
// indexed since its last commit (the cache file names a log only once its
// documents are committed), and the counts of its last line.
struct PassTally {
  std::vector<std::pair<fs::path, FileMetadata>> entries;
  // Whether the pass added or deleted documents: its end then commits.
  // Logs whose bytes proved to be those indexed (or that gave no message)
  // change only their cache entries: with no document added or deleted
  // there is nothing to commit, and the record of offsets stays with the
  // commit it names. A new index's runs are committed before their logs are
  // known (LogRun): its pass comes to its end with nothing left to commit.
  bool documents_changed = false;
  std::uint64_t files_processed = 0;
  std::uint64_t entries_added = 0;
  // Of the logs recorded, those that were to be read again for other
  // settings, and why they were (said once their documents are committed).
  std::uint64_t read_again = 0;
  std::string read_again_reason;

  // A log the pass indexed, `base` the entry an appended log was read on
  // from: its line, its new cache entry and its line of the record.
  void indexed(const PreparedFile& prepared, const FileMetadata* base, IndexingStamps& stamps,
               OffsetsUpdate& offsets) {
    // The counts are copied rather than moved: they stay until the pass
    // ends, and nodes made on a parse thread would sit among the documents
    // in that thread's heap, keeping all of it resident once they are freed.
    FileMetadata entry = indexed_file_entry(prepared, base, stamps);
    // Said as a whole reindex says it: every message the log now has.
    if (entry.entry_count > 0 && (prepared.count > 0 || prepared.appended)) {
      LOG_INFO(kCacheTarget, "  Indexed {} entries", entry.entry_count);
    }
    offsets.indexed(prepared.parsed.path.native(), prepared, entry);
    entries_added += entry.entry_count;
    ++files_processed;
    entries.emplace_back(prepared.parsed.path, std::move(entry));
  }
};

// How often a long pass commits: due when the interval has passed since the
// last commit and logs are left to index after it.
class CommitClock {
 public:
  bool due(bool more) const { return more && std::chrono::steady_clock::now() - last_ >= interval_; }
  void committed() { last_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::milliseconds interval_ = commit_interval();
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Progress that survives an interruption, once a commit is made: the entries
// of the logs it holds go into the cache, which is saved, so that a pass
// killed later resumes from there.
Result<void> save_progress(CacheManager& cache, PassTally& tally) {
  CacheMetadata& metadata = cache.metadata();
  for (auto& [path, file] : tally.entries) {
    if (metadata.logs_to_read_again.contains(path.native())) ++tally.read_again;
    record_entry(metadata, path, std::move(file));
  }
  tally.entries.clear();
  recompute_totals(metadata);
  return cache.save();
}

// The last commit of every pass that queued logs: the entries that wait for
// a commit go into the cache with the totals and the time of the scan, and
// the last commit is made (when the pass changed documents), while the
// cache's new text is written on a thread beside it. The rest of the end,
// from the save (its sync and rename, once the commit is durable) on, is
// left in `pending` for finish_pass, with the record of offsets (`offsets`,
// when the pass made one). A failed commit leaves the cache's entries and
// totals as they were; the text goes unused.
Result<void> last_commit(CacheManager& cache, ConversationIndex& index, PassTally tally, OffsetsUpdate* offsets,
                         std::optional<PendingSave>& pending) {
  CacheMetadata& metadata = cache.metadata();
  std::vector<std::pair<std::string, std::optional<FileMetadata>>> replaced;
  std::vector<std::string> read_again;  // the logs that were to be read again
  replaced.reserve(tally.entries.size());
  for (auto& [path, file] : tally.entries) {
    // try_emplace leaves `file` as it is when the path has an entry.
    const auto [entry, added] = metadata.indexed_files.try_emplace(path.native(), std::move(file));
    replaced.emplace_back(path.native(), std::nullopt);
    if (!added) replaced.back().second = std::exchange(entry->second, std::move(file));
    if (metadata.logs_to_read_again.erase(path.native()) != 0) read_again.push_back(path.native());
  }
  const std::uint64_t previous_total = metadata.total_entries;
  const auto previous_scan = metadata.last_full_scan;
  std::map<std::string, std::uint64_t> previous_counts;
  const bool counts_replaced = recompute_totals(metadata, &previous_counts);
  metadata.last_full_scan = now_utc();

  Result<void> committed;
  std::optional<Result<StagedReplacement>> staged;
  {
    sorbix::Task<Result<StagedReplacement>> staging = sorbix::submit([&cache] { return cache.stage_save(); });
    if (tally.documents_changed) committed = index.commit();
    staged.emplace(staging.get());
  }
  if (!committed) {
    for (auto& [path, previous] : replaced) {
      if (previous) {
        metadata.indexed_files[path] = std::move(*previous);
      } else {
        metadata.indexed_files.erase(path);
      }
    }
    for (std::string& path : read_again) metadata.logs_to_read_again.insert(std::move(path));
    metadata.total_entries = previous_total;
    metadata.last_full_scan = previous_scan;
    if (counts_replaced) metadata.session_counts.swap(previous_counts);
    return std::unexpected(std::move(committed.error()));
  }
  note_logs_read_again(tally.read_again + read_again.size(), std::move(tally.read_again_reason));
  PendingSave left{.files_processed = tally.files_processed,
                   .entries_added = tally.entries_added,
                   .staged = nullptr,
                   .offsets = nullptr};
  // A text that could not be written leaves the whole save to save_cache,
  // which then fails as a save fails.
  if (*staged) left.staged = std::make_shared<StagedReplacement>(std::move(**staged));
  if (offsets != nullptr) {
    SORBIX_ASSIGN_OR_RETURN(left.offsets, offsets->finish(metadata, index));
  }
  pending.emplace(std::move(left));
  return {};
}

// The queue of a new index, which holds nothing to delete: cut into runs of
// neighbouring logs by their bytes (known before any is read), each run made
// into documents and indexed by one worker (LogRun). The runs, and so the
// segments, depend only on the logs, not on timing; the interval commits
// fall between runs.
Result<void> index_new_logs(CacheManager& cache, ConversationIndex& index, const std::vector<fs::path>& queue,
                            const std::vector<std::uint64_t>& sizes, std::string read_again_reason,
                            std::optional<PendingSave>& pending) {
  SORBIX_ASSIGN_OR_RETURN(const std::uint64_t target, index.run_log_bytes());
  IndexingStamps stamps;
  SORBIX_ASSIGN_OR_RETURN(OffsetsUpdate offsets, OffsetsUpdate::load(cache, index));
  PassTally tally;
  tally.read_again_reason = std::move(read_again_reason);
  std::vector<std::shared_ptr<LogRun>> uncommitted;
  // The runs' logs, in queue order, once they are committed.
  auto commit_runs = [&]() -> Result<void> {
    SORBIX_TRY(index.commit());
    for (const std::shared_ptr<LogRun>& run : uncommitted) {
      for (std::size_t i = 0; i < run->size(); ++i) {
        std::optional<PreparedFile>& prepared = run->prepared(i);
        if (!prepared) continue;
        tally.indexed(*prepared, nullptr, stamps, offsets);
        prepared.reset();
      }
    }
    uncommitted.clear();
    return {};
  };
  CommitClock clock;
  for (std::size_t begin = 0; begin < queue.size();) {
    std::size_t end = begin;
    std::uint64_t bytes = 0;
    do {
      bytes += sizes[end++];
    } while (end < queue.size() && bytes < target);
    auto run = std::make_shared<LogRun>(index.fields(), std::span<const fs::path>(queue).subspan(begin, end - begin));
    SORBIX_TRY(index.add_log_run(run, bytes));
    uncommitted.push_back(std::move(run));
    begin = end;
    if (clock.due(begin < queue.size())) {
      SORBIX_TRY(commit_runs());
      clock.committed();
      SORBIX_TRY(save_progress(cache, tally));
    }
  }
  SORBIX_TRY(commit_runs());
  return last_commit(cache, index, std::move(tally), &offsets, pending);
}

// The queue of an index that exists: parsed ahead on a few threads
// (PreparePipeline), each log's old documents replaced by its new ones, or
// an appended log's new documents added to its old ones.
Result<void> index_changed_logs(CacheManager& cache, ConversationIndex& index, const std::vector<fs::path>& queue,
                                const std::vector<std::uint64_t>& sizes,
                                const std::vector<std::optional<AppendFrom>>& appends, const std::vector<bool>& indexed,
                                IndexingStamps& stamps, OffsetsUpdate& offsets, std::string read_again_reason,
                                std::optional<PendingSave>& pending) {
  PassTally tally;
  tally.read_again_reason = std::move(read_again_reason);
  CommitClock clock;
  {
    PreparePipeline pipeline(index.fields(), queue, sizes, appends, &prepare_file, &indexed);
    for (std::size_t k = 0; k < queue.size(); ++k) {
      SORBIX_ASSIGN_OR_RETURN(std::optional<PreparedFile> prepared, pipeline.take());
      if (!prepared) continue;
      if (prepared->count > 0) {
        tally.documents_changed = true;
        // An appended log keeps its documents: only one read whole has
        // documents to replace.
        if (!prepared->appended) SORBIX_TRY(index.delete_source_file(prepared->source));
        SORBIX_TRY(index.add_documents(std::move(prepared->documents), prepared->source, prepared->index_bytes));
      }
      tally.indexed(*prepared, prepared->appended ? &appends[k]->entry : nullptr, stamps, offsets);
      if (clock.due(k + 1 < queue.size())) {
        if (tally.documents_changed) SORBIX_TRY(index.commit());
        clock.committed();
        SORBIX_TRY(save_progress(cache, tally));
      }
    }
  }
  // Every log failed to parse: the cache is saved all the same, without a
  // record of offsets.
  const bool any = tally.files_processed > 0;
  return last_commit(cache, index, std::move(tally), any ? &offsets : nullptr, pending);
}

// Why a pass reads the logs of logs_to_read_again again, their documents
// having been made with `made_with` (nothing: not recorded), where this
// process makes them with `now`.
std::string read_again_reason(const std::optional<ParserSettings>& made_with, const ParserSettings& now) {
  if (!made_with) return "the settings their documents were made with were not recorded";
  if (*made_with == now) return "an earlier pass that was reading them again for other settings did not finish";
  std::vector<std::string> changes;
  if (made_with->tagging != now.tagging) {
    changes.push_back(fmt::format("enable_tagging is {} (was {})", now.tagging, made_with->tagging));
  }
  if (made_with->tool_input_max_chars != now.tool_input_max_chars) {
    changes.push_back(fmt::format("tool_input_max_chars is {} (was {})", now.tool_input_max_chars,
                                  made_with->tool_input_max_chars));
  }
  if (made_with->tool_result_max_chars != now.tool_result_max_chars) {
    changes.push_back(fmt::format("tool_result_max_chars is {} (was {})", now.tool_result_max_chars,
                                  made_with->tool_result_max_chars));
  }
  return fmt::format("their documents were made with other settings: {}", fmt::join(changes, ", "));
}

// `count` logs, the i-th named by path_at(i) (a std::string: a path object
// is made only for the logs that are queued or reported, not for each of a
// large folder's unchanged logs), with what discovery read of it in known[i]
// when given.
template <class PathAt>
Result<void> update_logs(CacheManager& cache, ConversationIndex& index, std::size_t count, PathAt path_at,
                         std::span<const DiscoveredLog> known, std::optional<PendingSave>& pending) {
  IndexingStamps stamps;
  CacheMetadata& metadata = cache.metadata();
  // Documents made with other settings than this process's are read again,
  // every one of them, also the logs that did not change.
  const ParserSettings settings = ParserSettings::of(Config::get());
  std::string reason = read_again_reason(metadata.document_settings, settings);
  expect_documents_of(metadata, settings);
  std::vector<fs::path> queue;
  std::vector<std::uint64_t> sizes;
  std::uint64_t queued_bytes = 0;
  WalkOrderLookup lookup(metadata.indexed_files);
  std::vector<std::optional<AppendFrom>> appends;
  std::vector<bool> indexed;  // whether the cache has an entry for the queued log
  std::optional<OffsetsUpdate> offsets;  // read once a log needs it
  bool redated = false;                  // a settled log's entry was dated by this pass
  auto load_offsets = [&]() -> Result<void> {
    if (!offsets) {
      SORBIX_ASSIGN_OR_RETURN(auto loaded, OffsetsUpdate::load(cache, index));
      offsets.emplace(std::move(loaded));
    }
    return {};
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& path = path_at(i);
    struct stat info {};
    if (const int error = metadata_of(path, i < known.size() ? &known[i] : nullptr, info); error != 0) {
      // Only a log that is gone loses its entry. One that cannot be examined
      // now (its folder made unsearchable for a while, say) keeps it, as a
      // log the parse cannot examine does: it is not indexed again in full
      // once it can be.
      if (error != ENOENT && error != ENOTDIR) {
        note_unexaminable_log(path, error, lookup.find(path) != metadata.indexed_files.end());
        continue;
      }
      if (lookup.erase(path)) {
        metadata.logs_to_read_again.erase(path);
        LOG_DEBUG(kCacheTarget, "Removed deleted file from cache: {}", path_display(path));
      }
      continue;
    }
    examined_log(path);
    // The cache file keeps paths as JSON text: a path that is not UTF-8 could
    // never be saved and would fail every update, so it is left out.
    if (!is_valid_utf8(path)) {
      skip_log(path, left_out_state(&info),
               fmt::format("Skipping {}: path contains invalid UTF-8 characters", path_display(path)),
               Skip{.cause = SkipCause::invalid_path, .detail = {}, .indexed = false});
      continue;
    }
    // The stat above gives the size and the time too: one system call per
    // unchanged log keeps the pass with nothing to do cheap.
    auto modified = modified_time_from_seconds(info.st_mtim.tv_sec);
    if (!modified) {
      // A time the cache cannot hold (before 1970) must not stop the others.
      std::string cause = modified.error().chain_text();
      skip_log(path, left_out_state(&info), fmt::format("Skipping {}: {}", path_display(path), cause),
               Skip{.cause = SkipCause::unindexable,
                    .detail = std::move(cause),
                    .indexed = lookup.find(path) != metadata.indexed_files.end()});
      continue;
    }
    // The log's entry, looked up once: whether it is unchanged, proven so
    // by its bytes, or can be read on from where it was read.
    const auto found = lookup.find(path);
    const FileMetadata* entry = found != metadata.indexed_files.end() ? &found->second : nullptr;
    // A log to read again is read whole: none of its documents is kept.
    const bool read_again = entry != nullptr && metadata.logs_to_read_again.contains(path);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (entry != nullptr && !read_again) {
      if (unchanged_since_indexed(*entry, size, *modified)) {
        LOG_DEBUG(kCacheTarget, "Skipping unchanged file: {}", path_display(path));
        continue;
      }
      if (entry->size == size && entry->modified == *modified && !index.is_new()) {
        SORBIX_TRY(load_offsets());
        // A log of its entry's size and time whose time proves nothing, but
        // that shows what the read or the proof of its bytes saw: no write
        // since.
        if (offsets->settled(path, *entry, file_identity(info))) {
          // Dated now, a log whose time is older than this pass keeps
          // proving itself by its time, as a read would have dated it: else
          // a copy of it, or anything else that changes what a stat shows
          // but not its bytes or time, would have it read whole again.
          if (*modified < stamps.start().truncate(sorbix::DateTimePrecision::Seconds)) {
            found->second.indexed_at = stamps.take();
            redated = true;
          }
          LOG_DEBUG(kCacheTarget, "Skipping unchanged file: {}", path_display(path));
          continue;
        }
        // One whose time would prove nothing dated anew either (it is of
        // this second, or ahead of the clock): its bytes prove it here, and
        // it stays as it is. Queued, it would be read to be dated in vain by
        // every pass.
        if (!(*modified < stamps.start().truncate(sorbix::DateTimePrecision::Seconds)) &&
            offsets->proves_unchanged(path, *entry)) {
          LOG_DEBUG(kCacheTarget, "Skipping unchanged file: {}", path_display(path));
          continue;
        }
      }
    }
    // A new index is made of runs of whole logs (index_new_logs).
    std::optional<AppendFrom> append;
    if (entry != nullptr && !read_again && !index.is_new()) {
      SORBIX_TRY(load_offsets());
      append = offsets->append_from(path, entry, size);
    }
    queue.push_back(path);
    sizes.push_back(size);
    appends.push_back(std::move(append));
    indexed.push_back(entry != nullptr);
    queued_bytes += size;
  }
  if (queue.empty()) {
    if (redated) SORBIX_TRY(cache.save());
    // The logs settled by their bytes are recorded so, with the commit the
    // record named.
    if (offsets) {
      if (auto settled = offsets->settled_only()) {
        PendingSave{.files_processed = 0, .entries_added = 0, .staged = nullptr, .offsets = std::move(settled)}
            .write_offsets();
      }
    }
    LOG_INFO(kCacheTarget, "No files needed indexing");
    return {};
  }

  index.expect_log_bytes(queued_bytes);
  if (index.is_new()) return index_new_logs(cache, index, queue, sizes, std::move(reason), pending);
  SORBIX_TRY(load_offsets());
  return index_changed_logs(cache, index, queue, sizes, appends, indexed, stamps, *offsets, std::move(reason), pending);
}

}  // namespace

namespace {

// A failed pass may have written part of its segments: they go now, so that
// a full disk is not left full of them (and every later pass failing for
// space).
Result<void> discarding_on_failure(ConversationIndex& index, Result<void> updated) {
  if (!updated) index.discard_uncommitted();
  return updated;
}

}  // namespace

Result<std::optional<PendingSave>> update_index_leaving_save(CacheManager& cache, ConversationIndex& index,
                                                             std::vector<fs::path> discovered,
                                                             std::span<const DiscoveredLog> known) {
  std::optional<PendingSave> pending;
  SORBIX_TRY(discarding_on_failure(
      index, update_logs(
                 cache, index, discovered.size(),
                 [&](std::size_t i) -> const std::string& { return discovered[i].native(); }, known, pending)));
  return pending;
}

Result<std::optional<PendingSave>> update_index_leaving_save(CacheManager& cache, ConversationIndex& index,
                                                             std::span<const DiscoveredLog> logs) {
  std::optional<PendingSave> pending;
  SORBIX_TRY(discarding_on_failure(
      index, update_logs(
                 cache, index, logs.size(), [&](std::size_t i) -> const std::string& { return logs[i].path; }, logs,
                 pending)));
  return pending;
}

Result<void> update_index(CacheManager& cache, ConversationIndex& index, std::vector<fs::path> discovered,
                          std::span<const DiscoveredLog> known) {
  SORBIX_ASSIGN_OR_RETURN(std::optional<PendingSave> pending,
                          update_index_leaving_save(cache, index, std::move(discovered), known));
  return finish_pass(cache, pending, PassEnd{});
}

Result<void> update_index(CacheManager& cache, ConversationIndex& index, std::span<const DiscoveredLog> logs) {
  SORBIX_ASSIGN_OR_RETURN(std::optional<PendingSave> pending, update_index_leaving_save(cache, index, logs));
  return finish_pass(cache, pending, PassEnd{});
}

}  // namespace threadseek
