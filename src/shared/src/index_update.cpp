/*
 * Brings the search index and its cache of per-file metadata into line with the logs on disk. An
 * update compares each log's size and time with the cached entry, queues the logs that differ,
 * parses them on several threads, then swaps their documents in the index on the calling thread.
 * The index is committed before the cache is saved, so the saved cache does not claim logs the
 * index lacks. The startup path wraps this in the exclusive index lock and first opens, creates or
 * rebuilds the index.
 */
#include "threadseek/shared/index_update.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "threadseek/shared/config.h"
#include "threadseek/shared/discovery.h"
#include "threadseek/shared/index_maintenance.h"
#include "threadseek/shared/lock.h"
#include "threadseek/shared/parsers.h"
#include "threadseek/shared/paths.h"
#include "threadseek/shared/text.h"
#include "threadseek/shared/utils.h"

namespace threadseek {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCacheTarget = "threadseek::shared::cache";
constexpr std::string_view kUtilsTarget = "threadseek::shared::utils";

sorbix::DateTime now_utc() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return sorbix::DateTime::from_timestamp_nanos(nanos);
}

// Parses the queue on a few threads; each takes one contiguous chunk and the
// results keep the queue order, so the index gets the same documents in the
// same order whatever the timing.
std::vector<ParsedFile> parse_jobs(const std::vector<fs::path>& queue) {
  // The outer max covers both an empty queue and hardware_concurrency() returning 0 when the count
  // is unknown, so the division below never divides by zero.
  const std::size_t workers =
      std::max<std::size_t>(1, std::min<std::size_t>({queue.size(), std::thread::hardware_concurrency(), 8}));
  std::vector<std::vector<ParsedFile>> chunks(workers);
  // Rounded up so that no file is left over: 10 files on 4 workers give 3 each, as 0-2, 3-5, 6-8
  // and 9. With 9 files on 8 workers the share is 2, so worker 5 would begin at 10; its end is
  // capped at 9 and its loop does not run.
  const std::size_t per_worker = (queue.size() + workers - 1) / workers;
  auto fold = [&](std::size_t worker) {
    const std::size_t begin = worker * per_worker;
    const std::size_t end = std::min(queue.size(), begin + per_worker);
    for (std::size_t k = begin; k < end; ++k) {
      // Each worker appends to its own chunk only, which is why no lock is needed. A file that
      // fails to parse is simply absent from the result.
      if (auto parsed = index_file_job(false, queue[k])) chunks[worker].push_back(std::move(*parsed));
    }
  };
  if (workers == 1) {
    fold(0);
  } else {
    // The jthreads join when this vector goes out of scope, so every chunk is complete before the
    // merge below reads it.
    std::vector<std::jthread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(fold, w);
    fold(0);
  }
  std::vector<ParsedFile> out;
  for (auto& chunk : chunks) {
    for (auto& parsed : chunk) out.push_back(std::move(parsed));
  }
  return out;
}

// The metadata of a discovered log: what its discovery read when given
// (`known`), else read now. False when it cannot be read.
bool metadata_of(const fs::path& path, const DiscoveredLog* known, struct stat& info) {
  if (known == nullptr) return ::stat(path.c_str(), &info) == 0;
  if (known->stat_error != 0) return false;
  // Only the size and modification time are filled in; other fields keep what the caller put there
  // and must not be relied on.
  info.st_size = static_cast<off_t>(known->size);
  info.st_mtim = known->modified;
  return true;
}

}  // namespace

// Size and time are read before the parse, so a log that grows while being parsed is cached with
// its older size and is queued again by the next update. A nullopt leaves the log's cache entry as
// it was, so it is tried again too.
std::optional<ParsedFile> index_file_job(bool full_tool_output, const fs::path& path) {
  LOG_INFO(kCacheTarget, "Processing: {}", path_display(path));
  ParsedFile parsed;
  parsed.path = path;
  parsed.agent_id = agent_id_from_path(path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    LOG_WARN(kCacheTarget, "Skipping {}: {}", path_display(path), os_error(errno).message());
    return std::nullopt;
  }
  parsed.size = static_cast<std::uint64_t>(info.st_size);
  auto modified = file_modified_time(path);
  if (!modified) {
    LOG_WARN(kCacheTarget, "Skipping {}: {}", path_display(path), modified.error().chain_text());
    return std::nullopt;
  }
  parsed.modified = *modified;
  auto messages = parse_conversation_file(full_tool_output, path);
  if (!messages) {
    LOG_WARN(kCacheTarget, "Failed to parse {}: {}", path_display(path), messages.error().message());
    return std::nullopt;
  }
  parsed.messages = std::move(*messages);
  return parsed;
}

// `known[i]` must describe `discovered[i]`; where `known` is shorter or empty, the log is read
// with stat instead. An index error returns before the save, though entries already set in this
// pass stay in the cache object.
Result<void> update_index(CacheManager& cache, ConversationIndex& index, std::vector<fs::path> discovered,
                          std::span<const DiscoveredLog> known) {
  CacheMetadata& metadata = cache.metadata();
  std::vector<fs::path> queue;
  for (std::size_t i = 0; i < discovered.size(); ++i) {
    const fs::path& path = discovered[i];
    struct stat info {};
    if (!metadata_of(path, i < known.size() ? &known[i] : nullptr, info)) {
      if (metadata.indexed_files.erase(path) > 0) {
        LOG_DEBUG(kCacheTarget, "Removed deleted file from cache: {}", path_display(path));
      }
      continue;
    }
    // The cache file keeps paths as JSON text: a path that is not UTF-8 could
    // never be saved and would fail every update, so it is left out.
    if (!is_valid_utf8(path.native())) {
      LOG_WARN(kCacheTarget, "Skipping {}: path contains invalid UTF-8 characters", path_display(path));
      continue;
    }
    // The stat above gives the size and the time too: one system call per
    // unchanged log keeps the pass with nothing to do cheap.
    auto modified = modified_time_from_seconds(info.st_mtim.tv_sec);
    if (!modified) {
      // A time the cache cannot hold (before 1970) must not stop the others.
      LOG_WARN(kCacheTarget, "Skipping {}: {}", path_display(path), modified.error().chain_text());
      continue;
    }
    auto entry = metadata.indexed_files.find(path);
    // Any difference counts, not just a newer time, so a log put back with an older time is parsed
    // again. The time is built from whole seconds; an append within the same second is still
    // noticed through the size, say 500 bytes cached against 620 now.
    if (entry != metadata.indexed_files.end() && entry->second.size == static_cast<std::uint64_t>(info.st_size) &&
        entry->second.modified == *modified) {
      LOG_DEBUG(kCacheTarget, "Skipping unchanged file: {}", path_display(path));
      continue;
    }
    queue.push_back(path);
  }
  if (queue.empty()) {
    LOG_INFO(kCacheTarget, "No files needed indexing");
    return {};
  }

  std::vector<ParsedFile> parsed_files = parse_jobs(queue);
  std::uint64_t files_processed = 0, entries_added = 0;
  for (ParsedFile& parsed : parsed_files) {
    const std::uint64_t count = parsed.messages.size();
    std::map<std::string, std::uint64_t> conversation_counts;
    if (count > 0) {
      const std::string source = lossy_utf8(parsed.path.native());
      // A changed log is parsed whole, so its earlier documents must go first or they would appear
      // twice. Deleting and adding must use the same `source` text.
      if (auto deleted = index.delete_source_file(source); !deleted) return deleted;
      // Only user and assistant messages of logs without an agent id count towards sessions,
      // whereas the entry count covers every message.
      if (!parsed.agent_id) {
        for (const ConversationMessage& message : parsed.messages) {
          if (message.message_type == MessageType::User || message.message_type == MessageType::Assistant) {
            ++conversation_counts[message.session_id];
          }
        }
      }
      // This moves the messages out, so the count and the session tally have to be taken before
      // it.
      if (auto added = index.build_message_documents(std::move(parsed.messages), source); !added) return added;
      LOG_INFO(kCacheTarget, "  Indexed {} entries", count);
    }
    // A log with no messages gets an entry as well, with a count of 0, so it is not parsed again
    // until it changes.
    FileMetadata file;
    file.size = parsed.size;
    file.modified = parsed.modified;
    file.indexed_at = now_utc();
    file.entry_count = count;
    file.conversation_counts = std::move(conversation_counts);
    file.counts_backfilled = true;
    metadata.indexed_files[parsed.path] = std::move(file);
    ++files_processed;
    entries_added += count;
  }
  if (files_processed > 0) {
    if (auto committed = index.commit(); !committed) return committed;
  }

  // Summed afresh because a reparsed log replaces its old count: going from 40 entries to 45 must
  // raise the total by 5, not 45.
  std::uint64_t total = 0;
  bool all_backfilled = true;
  for (const auto& [path, file] : metadata.indexed_files) {
    total += file.entry_count;
    all_backfilled = all_backfilled && file.counts_backfilled;
  }
  metadata.total_entries = total;
  // Rebuilt only when every entry carries its own session counts; otherwise the sessions of the
  // entries without them would be lost, so the previous totals stay. A session may span several
  // logs, hence the addition.
  if (all_backfilled) {
    metadata.session_counts.clear();
    for (const auto& [path, file] : metadata.indexed_files) {
      for (const auto& [session, n] : file.conversation_counts) metadata.session_counts[session] += n;
    }
  }
  metadata.last_full_scan = now_utc();
  if (auto saved = cache.save(); !saved) return saved;
  if (files_processed > 0) {
    LOG_INFO(kCacheTarget, "Incremental indexing complete: {} files processed, {} entries added", files_processed,
             entries_added);
  } else {
    LOG_INFO(kCacheTarget, "No files needed indexing");
  }
  return {};
}

// A disabled setting or an unavailable lock counts as success. `kept` is set only after a complete
// update and is otherwise untouched.
Result<void> ensure_index_at_startup(const fs::path& cache_dir, std::optional<CacheManager>* kept) {
  if (!Config::get().index.auto_index_on_startup) return {};
  // Another process creating the first index is waited for, so that this
  // one opens what it commits instead of a folder without meta.json.
  auto lock = await_committed_index(cache_dir, IndexLock::acquire(LockKind::Exclusive));
  if (!lock) {
    if (lock.error().is<IndexBusy>()) {
      LOG_INFO(kUtilsTarget, "Skipping auto-index: another process is currently indexing");
    } else {
      LOG_ERROR(kUtilsTarget, "Skipping auto-index, the index lock is unusable: {}", lock.error().chain_text());
    }
    return {};
  }
  // Kept in a lambda so that every early return still reaches the lock release below. The index is
  // local to it and therefore destroyed while the lock is held.
  auto run = [&]() -> Result<void> {
    remove_abandoned_rebuild(cache_dir);
    std::optional<ConversationIndex> index;
    struct stat info {};
    if (::stat((cache_dir / "meta.json").c_str(), &info) != 0) {
      LOG_INFO(kUtilsTarget, "No index found, creating new one...");
      auto created = ConversationIndex::create(cache_dir);
      if (!created) return std::unexpected(std::move(created.error()));
      index = std::move(*created);
    } else {
      auto valid = ConversationIndex::validate_schema(cache_dir);
      // Three outcomes: a matching schema opens the index, while a mismatch and a failed check
      // both empty the folder and create a new one. A failure to empty it is only logged; the
      // create call then decides.
      if (valid && *valid) {
        auto opened = ConversationIndex::open(cache_dir);
        if (!opened) return std::unexpected(std::move(opened.error()));
        index = std::move(*opened);
      } else {
        if (valid) {
          LOG_INFO(kUtilsTarget, "Index schema mismatch detected. Rebuilding index...");
          if (auto emptied = empty_cache_folder(cache_dir); !emptied) {
            LOG_WARN(kUtilsTarget, "Failed to remove old index: {}", emptied.error().message());
          }
        } else {
          LOG_WARN(kUtilsTarget, "Failed to validate index: {}. Rebuilding...", valid.error().message());
          if (auto emptied = empty_cache_folder(cache_dir); !emptied) {
            LOG_WARN(kUtilsTarget, "Failed to remove corrupted index: {}", emptied.error().message());
          }
        }
        auto created = ConversationIndex::create(cache_dir);
        if (!created) return std::unexpected(std::move(created.error()));
        index = std::move(*created);
      }
    }
    // Loaded after any rebuild, since entries read earlier would make the update skip logs that
    // the new, empty index does not hold.
    auto cache = CacheManager::load(cache_dir);
    if (!cache) return std::unexpected(std::move(cache.error()));
    // One walk reads every log's metadata on its threads, so the update
    // does not read it again one log at a time.
    auto listing = list_conversation_logs(Config::get());
    if (!listing) return std::unexpected(std::move(listing.error()));
    std::vector<fs::path> discovered;
    discovered.reserve(listing->logs.size());
    // Paths are copied in listing order, which keeps the two sequences passed to the update
    // matched by position.
    for (const DiscoveredLog& log : listing->logs) discovered.emplace_back(log.path);
    if (auto updated = update_index(*cache, *index, std::move(discovered), listing->logs); !updated) return updated;
    mark_index_complete(cache_dir);
    if (kept != nullptr) *kept = std::move(*cache);
    return {};
  };
  Result<void> result = run();
  lock->release();
  return result;
}

}  // namespace threadseek
