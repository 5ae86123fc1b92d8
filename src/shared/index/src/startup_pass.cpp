#include "threadseek/index/index_update.h"

#include "pass_notices.h"
#include "update_internal.h"

#include <malloc.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/processors.h"
#include "sorbix/common/try.h"
#include "sorbix/common/work_pool.h"
#include "threadseek/base/config.h"
#include "threadseek/base/dates.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"
#include "threadseek/index/engine_error.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/lock.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/listed_folders.h"
#include "threadseek/logs/log_reader.h"
#include "threadseek/logs/tagging.h"


namespace threadseek {
namespace fs = std::filesystem;
using namespace index_internal;

namespace {

// How long a start waits for another process's first build or repair, 10 s;
// THREADSEEK_FIRST_BUILD_WAIT_MS replaces it (tests on slow machines).
std::chrono::milliseconds first_build_wait() {
  return env_milliseconds("THREADSEEK_FIRST_BUILD_WAIT_MS", std::chrono::seconds(10));
}

// Whether an update over `logs` would find nothing to do: the documents
// were made with this process's settings, every log has its metadata, and
// the cache holds it with the same size and time, which prove it unchanged
// or which the record of offsets names as settled. A settled log whose time
// an update would date, so that the time proves it from then on, is left to
// update_index too, as is anything else (a log that cannot be examined, a
// time the cache cannot hold), which it says why.
bool listing_matches_cache(CacheMetadata& metadata, std::span<const DiscoveredLog> logs, const fs::path& cache_dir,
                           ConversationIndex& index) {
  if (!documents_made_with(metadata, ParserSettings::of(Config::get()))) return false;
  WalkOrderLookup lookup(metadata.indexed_files);
  std::optional<std::optional<LogOffsets>> offsets;  // read once a log needs it
  const sorbix::DateTime this_second = indexing_clock_now().truncate(sorbix::DateTimePrecision::Seconds);
  for (const DiscoveredLog& log : logs) {
    if (log.stat_error != 0 || log.modified.tv_sec < 0) return false;
    const auto entry = lookup.find(log.path);
    if (entry == metadata.indexed_files.end() || entry->second.size != log.size) return false;
    const auto modified = modified_time_from_seconds(log.modified.tv_sec);
    if (!modified || entry->second.modified != *modified) return false;
    if (unchanged_since_indexed(entry->second, log.size, *modified)) continue;
    if (*modified < this_second) return false;
    if (!offsets) {
      auto loaded = committed_log_offsets(cache_dir, metadata, index);
      offsets.emplace(loaded ? std::move(*loaded) : std::nullopt);
    }
    if (!*offsets || !log_settled(**offsets, log.path, entry->second, log.identity())) return false;
  }
  return true;
}

// The index the pass updates: the existing one when it opens and has the
// expected schema (its engine index and checked reader then go to `hand_over`),
// else a new one in the emptied folder, `repaired` saying why when the old
// one could not be read.
Result<ConversationIndex> open_or_create_index(const fs::path& cache_dir, const StartupOptions& options,
                                               StartupHandOver& hand_over, std::optional<std::string>& repaired) {
  struct stat info {};
  if (::stat((cache_dir / "meta.json").c_str(), &info) != 0) {
    LOG_INFO(kUtilsTarget, "No index found, creating new one...");
    return ConversationIndex::create(cache_dir);
  }
  // One open of the engine index serves the check, the update and the
  // search after the pass.
  auto engine = from_engine(sorbix::index::Index::open_in_dir(cache_dir));
  Result<bool> valid =
      engine ? ConversationIndex::validate_schema(*engine, cache_dir, &hand_over.reader, options.reload_policy)
             : Result<bool>(std::unexpected(std::move(engine.error())));
  if (valid && *valid) {
    hand_over.index = *engine;
    SORBIX_ASSIGN_OR_RETURN(auto opened, ConversationIndex::open(std::move(*engine)));
    if (hand_over.reader) opened.share_open_segments(hand_over.reader->searcher());
    return opened;
  }
  hand_over.reader.reset();
  if (valid) {
    LOG_INFO(kUtilsTarget, "Index schema mismatch detected. Rebuilding index...");
    if (auto emptied = empty_cache_folder_for_rebuild(cache_dir); !emptied) {
      LOG_WARN(kUtilsTarget, "Failed to remove old index: {}", emptied.error().message());
    }
  } else {
    LOG_WARN(kUtilsTarget, "Failed to validate index: {}. Rebuilding...", valid.error().message());
    // The whole error, which can hold all of meta.json, is the warning's
    // above (shown with -v); the notice only names what was damaged.
    repaired = fmt::format("the index in {} could not be read and was rebuilt from the logs: {}",
                           path_display(cache_dir),
                           damaged_index_file(valid.error()).value_or(valid.error().chain_text()));
    if (auto emptied = empty_cache_folder_for_rebuild(cache_dir); !emptied) {
      LOG_WARN(kUtilsTarget, "Failed to remove corrupted index: {}", emptied.error().message());
    }
  }
  return ConversationIndex::create(cache_dir);
}

// The cache of indexed files. One that cannot be read cannot tell which logs
// the index holds: the pass then starts over as for an index that cannot be
// read, with a new `index` and an empty cache.
Result<CacheManager> load_cache_or_start_over(const fs::path& cache_dir, std::optional<ConversationIndex>& index,
                                              StartupHandOver& hand_over, std::optional<std::string>& repaired) {
  auto cache = CacheManager::load(cache_dir);
  if (cache) return cache;
  LOG_WARN(kUtilsTarget, "Failed to load the cache of indexed files: {}. Rebuilding...", cache.error().chain_text());
  repaired = fmt::format("the cache of indexed files in {} could not be read; the index was rebuilt from the "
                         "logs: {}",
                         path_display(cache_dir), cache.error().chain_text());
  index.reset();
  hand_over.reader.reset();
  hand_over.index.reset();
  if (auto emptied = empty_cache_folder_for_rebuild(cache_dir); !emptied) {
    LOG_WARN(kUtilsTarget, "Failed to remove corrupted index: {}", emptied.error().message());
  }
  SORBIX_ASSIGN_OR_RETURN(auto created, ConversationIndex::create(cache_dir));
  index = std::move(created);
  return CacheManager::empty(cache_dir);
}

// Every log with its metadata, read by one walk on its threads so that the
// update does not read it again one log at a time. Folders that did not
// change since a walk of an earlier process listed them are taken from its
// record instead of being listed.
Result<LogListing> walk_logs(const fs::path& cache_dir) {
  const fs::path record_file = cache_dir / kListedFoldersFileName;
  ListedFolders remembered = ListedFolders::load(record_file);
  SORBIX_ASSIGN_OR_RETURN(LogListing walked, list_conversation_logs(Config::get(), nullptr, &remembered));
  if (auto saved = remembered.save_if_changed(record_file); !saved) {
    LOG_DEBUG(kCacheTarget, "Cannot record the listed folders in {}: {}", path_display(cache_dir),
              saved.error().chain_text());
  }
  return walked;
}

}  // namespace

struct BackgroundPassEnd::State {
  State(CacheManager cache_, ConversationIndex index_, IndexLock lock_, PendingSave pending_)
      : cache(std::move(cache_)), index(std::move(index_)), lock(std::move(lock_)), pending(pending_) {}

  CacheManager cache;
  std::optional<ConversationIndex> index;
  IndexLock lock;
  std::optional<PendingSave> pending;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<void>> saved;
  std::exception_ptr thrown;  // by the save, for the caller waiting for it
  std::optional<sorbix::Task<void>> task;

  void run() {
    // The search waits for the save only, not for the record of offsets
    // after it (which only spares later passes work) nor for the writer.
    auto tell = [this](std::optional<Result<void>> outcome, std::exception_ptr failure) {
      {
        const std::lock_guard guard(mutex);
        if (failure) {
          thrown = failure;
        } else {
          saved.emplace(std::move(*outcome));
        }
      }
      done.notify_all();
    };
    try {
      (void)finish_pass(cache, pending,
                        PassEnd{.writer = std::move(index),
                                .lock = &lock,
                                .merges_fail_pass = false,
                                .beside_save = nullptr,
                                .saved = [&tell](const Result<void>& outcome) { tell(outcome, nullptr); }});
    } catch (...) {
      tell(std::nullopt, std::current_exception());
    }
  }
};

BackgroundPassEnd::BackgroundPassEnd(CacheManager cache, ConversationIndex index, IndexLock lock, PendingSave pending)
    : state_(std::make_unique<State>(std::move(cache), std::move(index), std::move(lock), pending)) {
  // Only a worker idle now will do: the caller waits for the save, which
  // a task left for later would never make.
  state_->task = sorbix::try_submit([state = state_.get()] { state->run(); });
  if (!state_->task) state_->run();  // no worker to spare: all of it now
}

BackgroundPassEnd::~BackgroundPassEnd() { finish(); }

void BackgroundPassEnd::finish() noexcept {
  if (state_->task) state_->task->wait();
}

Result<void> BackgroundPassEnd::saved() {
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [this] { return state_->saved.has_value() || state_->thrown; });
  if (state_->thrown) std::rethrow_exception(state_->thrown);
  return *state_->saved;
}

const CacheManager& BackgroundPassEnd::cache() const noexcept { return state_->cache; }

Result<void> ensure_index_at_startup(const fs::path& cache_dir, std::optional<CacheManager>* kept) {
  StartupHandOver hand_over;
  auto result = ensure_index_at_startup(cache_dir, StartupOptions{}, hand_over);
  if (kept != nullptr && hand_over.cache) *kept = std::move(hand_over.cache);
  return result;
}

Result<void> ensure_index_at_startup(const fs::path& cache_dir, const StartupOptions& options,
                                     StartupHandOver& hand_over) {
  // Whatever this process tags (a pass, a session read from its log) reads
  // the compiled tag scanner from the cache folder instead of compiling it.
  set_tag_scanner_folder(cache_dir);
  if (!Config::get().index.auto_index_on_startup) return {};
  // Another process building the first index, or repairing a damaged one,
  // is waited for, so that this one answers from the whole index instead of
  // the part committed so far or the damaged one.
  auto lock =
      await_other_pass(cache_dir, IndexLock::acquire(LockKind::Exclusive), options, hand_over, first_build_wait());
  if (!lock) {
    if (lock.error().is<IndexBusy>()) {
      LOG_INFO(kUtilsTarget, "Skipping auto-index: another process is currently indexing");
    } else {
      LOG_ERROR(kUtilsTarget, "Skipping auto-index, the index lock is unusable: {}", lock.error().chain_text());
    }
    return {};
  }
  // A repair said once the pass that made it has completed.
  std::optional<std::string> repaired;
  auto run = [&]() -> Result<void> {
    remove_abandoned_rebuild(cache_dir);
    // The index is opened and checked, then the cache of indexed files read,
    // then the logs walked, one after the other: run beside each other on
    // helper threads they were no faster (docs/bench-log/threads.md).
    std::optional<ConversationIndex> index;
    SORBIX_ASSIGN_OR_RETURN(auto opened, open_or_create_index(cache_dir, options, hand_over, repaired));
    index = std::move(opened);
    auto cache = load_cache_or_start_over(cache_dir, index, hand_over, repaired);
    if (!cache) return std::unexpected(std::move(cache.error()));
    SORBIX_ASSIGN_OR_RETURN(const LogListing walked, walk_logs(cache_dir));
    const std::span<const DiscoveredLog> logs = walked.logs;
    std::optional<PendingSave> pending;
    if (!index->is_new() && listing_matches_cache(cache->metadata(), logs, cache_dir, *index)) {
      // What the update would find, without a path object per log.
      LOG_INFO(kCacheTarget, "No files needed indexing");
    } else {
      SORBIX_ASSIGN_OR_RETURN(pending, update_index_leaving_save(*cache, *index, logs));
    }
    // The reader handed on takes what the update committed.
    auto reload = [&hand_over] {
      if (!hand_over.reader->reload()) hand_over.reader.reset();
    };
    const bool committed = pending.has_value();
    if (committed && options.end_in_background && !index->is_new() && !repaired &&
        !index_build_in_progress(cache_dir)) {
      // The cache's save, the writer's end and the lock's release go on
      // beside the reader's reload and whatever the caller does next.
      hand_over.end =
          std::make_unique<BackgroundPassEnd>(std::move(*cache), std::move(*index), std::move(*lock), *pending);
      if (hand_over.reader) reload();
      return {};
    }
    // The writer goes with this pass, after its merges: what one of them
    // failed to write is the pass's failure.
    SORBIX_TRY(
        finish_pass(*cache, pending,
                    PassEnd{.writer = std::move(index),
                            .lock = &*lock,
                            .merges_fail_pass = true,
                            .beside_save = committed && hand_over.reader ? std::function<void()>(reload) : nullptr,
                            .saved = nullptr}));
    if (repaired) add_notice(std::move(*repaired));
    hand_over.cache = std::move(*cache);
    return {};
  };
  Result<void> result = run();
  if (!result || !hand_over.reader) {
    hand_over.reader.reset();
    hand_over.index.reset();
  }
  lock->release();
  return result;
}

}  // namespace threadseek
