// The live index: the conversation index kept up to date behind the MCP
// tools for the server's whole run. The start-up indexing pass, the cache of
// indexed files, the incremental update, the conversation searcher (replaced
// after each reindex) and session loading.

#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/common/work_pool.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/index/lock.h"
#include "threadseek/mcp/conversations.h"
#include "threadseek/mcp/server.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/base/config.h"
#include "threadseek/index/conversation_searcher.h"
#include "threadseek/index/filtered_search.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/session_lookup.h"
#include "threadseek/logs/log_folder_watch.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/index_update.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/mcp/allocator.h"

namespace threadseek::mcp {

namespace {

namespace fs = std::filesystem;

class LiveIndex final : public Conversations {
 public:
  // Without a searcher when another process was repairing the index at the
  // start: it is opened by the first call that needs it.
  LiveIndex(fs::path cache_folder, std::optional<ConversationSearcher> searcher, bool opened_during_build)
      : cache_folder_(std::move(cache_folder)), searcher_(std::move(searcher)), opened_during_build_(opened_during_build) {
    // The first listing walks the whole tree and sets the watch: done while
    // the client initializes, so that the first search finds it ready.
    // With no worker to spare the first search walks.
    primed_ = sorbix::try_submit([this] { (void)watch_.logs(); });
  }
  ~LiveIndex() override = default;
  LiveIndex(const LiveIndex&) = delete;
  LiveIndex& operator=(const LiveIndex&) = delete;

  Result<std::vector<SearchResult>> search_with_context(SearchOptions options, std::uint64_t before,
                                                        std::uint64_t after) override {
    SORBIX_TRY(ready_to_read());
    return searcher_->search_with_context(std::move(options), before, after);
  }
  Result<std::vector<SearchHit>> session_messages(std::string_view session_id) override {
    SORBIX_TRY(ready_to_read());
    return searcher_->session_messages(session_id);
  }
  Result<std::vector<SearchHit>> messages_by_ids(std::span<const std::string> ids) override {
    SORBIX_TRY(ready_to_read());
    return searcher_->messages_by_ids(ids);
  }
  // The log is found in the watched listing (no walk of its own), and the
  // last session read is kept: paging through a session parses its log once,
  // and again only when the file is another or has changed.
  Result<std::shared_ptr<const LoadedSession>> load_session_messages(std::string_view session_id) override {
    SORBIX_ASSIGN_OR_RETURN(const std::span<const DiscoveredLog> logs, listing());
    SORBIX_ASSIGN_OR_RETURN(const std::optional<fs::path> file, find_session_file(session_id, logs));
    if (!file) {
      SORBIX_TRY(ready_to_read());
      SORBIX_ASSIGN_OR_RETURN(LoadedSession indexed, load_session_from_index(*searcher_, session_id));
      return std::make_shared<const LoadedSession>(std::move(indexed));
    }
    const std::optional<FileIdentity> now = file_identity(*file);
    if (last_session_ && now && last_session_->path == *file && last_session_->identity == *now) {
      return last_session_->session;
    }
    last_session_.reset();  // its memory is free before the next one is read
    SORBIX_ASSIGN_OR_RETURN(LoadedSession loaded, load_session_file(*file));
    auto session = std::make_shared<const LoadedSession>(std::move(loaded));
    // A file that changes while it is read (a session in progress) is read
    // again next time: its identity afterwards must be the one from before.
    if (now && file_identity(*file) == now) last_session_ = LastSessionRead{*file, *now, session};
    return session;
  }

  Result<Staleness> staleness() override {
    SORBIX_ASSIGN_OR_RETURN(const std::span<const DiscoveredLog> logs, listing());
    SORBIX_TRY(keep_cache_current());
    // The same listing against the same cache gives the same counts; only a
    // count that logged logs whose time cannot be read is made again, so its
    // lines are too (a log that cannot be examined is said once, as a notice).
    if (!last_count_ || last_count_->listing_generation != watch_.generation() ||
        last_count_->cache_generation != cache_generation_) {
      const std::optional<std::size_t> newest = newest_log(logs);
      std::vector<std::string> logged;
      Staleness result;
      if (newest) result.newest = fs::path(logs[*newest].path);
      const LeftOutLogs left_out = left_out_logs();
      keep_offsets_current();
      bool proven_by_bytes = false;
      // The watch's metadata of a log may be older than the cache: a log
      // indexed by another process after a change the watch did not see
      // would otherwise stay "modified".
      result.counts = count_stale_logs(*cached_files_, logs,
                                       StaleCountOptions{.skip = newest,
                                                         .logged = &logged,
                                                         .left_out = &left_out,
                                                         .recheck_changed = true,
                                                         .offsets = offsets_ ? &*offsets_ : nullptr,
                                                         .proven_by_bytes = &proven_by_bytes});
      // A log proven fresh by its bytes may be written again to the same
      // size and time, which changes neither the listing nor the cache; a
      // log left out may be made readable again (its mode set back), which
      // the listing does not show either.
      if (!logged.empty() || proven_by_bytes || !left_out.empty()) return result;
      last_count_ = LastStaleCount{watch_.generation(), cache_generation_, std::move(result)};
    }
    return last_count_->result;
  }

  // The logs come from the watch, which reads no folder again when none
  // changed (it walks only when it cannot follow the tree). Their metadata
  // is read afresh: the watch sees no write made through a hard link outside
  // the watched folders, nor one made through a shared mapping of the log.
  Result<StaleCounts> reindex(bool full) override {
    SORBIX_ASSIGN_OR_RETURN(const std::span<const DiscoveredLog> listed, listing());
    const std::vector<DiscoveredLog> logs = restat_logs(listed);
    if (full) {
      std::vector<fs::path> files;
      files.reserve(logs.size());
      for (const DiscoveredLog& log : logs) files.emplace_back(log.path);
      // Built aside and swapped in: the searcher answers from the old index
      // until then.
      SORBIX_TRY(rebuild_conversation_index(cache_folder_, std::move(files)));
      // The writer, its arenas and the pass's parsed logs are gone: their
      // memory goes back to the system instead of staying with the server.
      release_freed_memory();
      // A rebuild swapped every file: the searcher is opened again.
      SORBIX_TRY(reopen());
      return StaleCounts{};
    }
    SORBIX_ASSIGN_OR_RETURN(ConversationIndex opened, ConversationIndex::open(cache_folder_));
    // The searcher's segments are open: the pass's deletes use them.
    if (searcher_) opened.share_open_segments(searcher_->engine_searcher());
    // The kept cache is the file's (read again only when another process
    // replaced it), and the pass leaves it as it saves it: the cache file
    // of a large folder is read neither before nor after the pass.
    SORBIX_TRY(keep_cache_current());
    const LeftOutLogs left_out = left_out_logs();
    keep_offsets_current();
    const StaleCounts counts = count_stale_logs(*cached_files_, logs,
                                                StaleCountOptions{.skip = std::nullopt,
                                                                  .logged = nullptr,
                                                                  .left_out = &left_out,
                                                                  .recheck_changed = false,
                                                                  .offsets = offsets_ ? &*offsets_ : nullptr,
                                                                  .proven_by_bytes = nullptr});
    cached_files_.reset();  // over entries the pass replaces
    last_count_.reset();
    auto updated = update_index_leaving_save(*cache_, opened, logs);
    if (!updated) {
      forget_cache();  // may hold entries of the failed pass: read the file again
      return std::unexpected(std::move(updated.error()));
    }
    return end_incremental_pass(*updated, std::move(opened), counts);
  }

 private:
  // The end of an incremental pass (finish_pass): the save of the cache
  // (which changes nothing a search sees), when the update left one, and
  // the end of the writer (after its merges, and with it the maps of the
  // segments the pass deleted), each on a thread of its own, beside the
  // reader's reload, which takes the commit already made. The reply waits
  // for all of it, and a failed save fails the reindex; the reader, which
  // would have taken the commit by itself, keeps it, with the counts it had.
  Result<StaleCounts> end_incremental_pass(const std::optional<PendingSave>& pending, ConversationIndex index,
                                           StaleCounts counts) {
    bool reloaded = false;
    // The look-up of the saved entries, of the cache only, on the thread
    // that saved.
    std::optional<CachedFileIndex> saved_files;
    Result<void> ended =
        finish_pass(*cache_, pending,
                    PassEnd{.writer = std::move(index),
                            .lock = nullptr,
                            .merges_fail_pass = false,
                            .beside_save = [this, &reloaded] { reloaded = searcher_ && searcher_->reload(); },
                            .saved =
                                [this, &saved_files](const Result<void>& saved) {
                                  if (saved) saved_files.emplace(cache_->metadata());
                                }});
    // The writer, its arenas and the pass's parsed logs are gone: their
    // memory goes back to the system instead of staying with the server.
    release_freed_memory();
    if (!ended) {
      forget_cache();  // the file was not replaced: read it again
      return std::unexpected(std::move(ended.error()));
    }
    cached_files_.swap(saved_files);
    cache_identity_ = file_identity(cache_folder_ / CacheManager::kFileName);
    ++cache_generation_;
    // A reader that cannot take the commit is opened again (which names the
    // fix when the index is damaged).
    if (reloaded) {
      searcher_->set_session_counts(cache_->metadata().session_counts);
    } else {
      SORBIX_TRY(reopen(/*cache_is_current=*/true));
    }
    return counts;
  }

  // A fresh searcher with the new per-session counts; the old one stays on failure.
  Result<void> reopen(bool cache_is_current = false) {
    if (!cache_is_current) forget_cache();  // written just now: read again
    SORBIX_TRY(keep_cache_current());
    SORBIX_ASSIGN_OR_RETURN(searcher_, ConversationSearcher::open(cache_folder_, *cache_));
    return {};
  }

  // A server that started while another process built the first index
  // answers with the note that results may be incomplete. Once that build has
  // completed, its last commit may not have reached the reader yet (reloads
  // follow meta.json with a delay) and the per-session counts were read
  // before the cache existed: the searcher is opened again, once.
  Result<void> catch_up_with_build() {
    if (!searcher_) {
      // Started while another process repaired the index: opened once the
      // repair has completed; until then the caller is told why not.
      if (auto opened = reopen(); !opened) {
        if (IndexLock::probe_shared()) return opened;
        return fail(fmt::format("another process is repairing the index in {}: try again once it has finished",
                                path_display(cache_folder_)));
      }
      opened_during_build_ = index_build_in_progress(cache_folder_);
      return {};
    }
    if (!opened_during_build_ || index_build_in_progress(cache_folder_)) return {};
    SORBIX_TRY(reopen());
    opened_during_build_ = false;
    return {};
  }

  // Before the index is read: a searcher is there, and it answers from the
  // newest commit. Another process's pass replaces meta.json, then saves
  // the cache file that the stale note is counted from; the reader's own
  // poll would take that commit only up to half a second later, and the
  // note would speak of a newer index than the results came from. A
  // meta.json other than the one seen at the last look is taken now.
  Result<void> ready_to_read() {
    SORBIX_TRY(catch_up_with_build());
    const std::optional<FileIdentity> meta = file_identity(cache_folder_ / "meta.json");
    // None: emptied by another process; the searcher keeps what it has
    // until a commit is there to take.
    if (!meta || meta == meta_seen_) return {};
    SORBIX_TRY(searcher_->reload());
    // Seen only once taken: a reload that failed is tried again next time.
    meta_seen_ = meta;
    if (keep_cache_current()) searcher_->set_session_counts(cache_->metadata().session_counts);
    return {};
  }

  // The logs as the watch lists them now; the first listing may still be
  // under way in the background.
  Result<std::span<const DiscoveredLog>> listing() {
    if (primed_) {
      std::optional<sorbix::Task<void>> primed = std::exchange(primed_, std::nullopt);
      primed->get();
    }
    return watch_.logs();
  }

  // The session read last from its log, with the log's path and identity
  // when it was read: shown again while the log is the same file unchanged.
  struct LastSessionRead {
    fs::path path;
    FileIdentity identity;
    std::shared_ptr<const LoadedSession> session;
  };
  // The stale count made last, with the generations of the listing and of
  // the cache it was made from: the same again while neither changed.
  struct LastStaleCount {
    std::uint64_t listing_generation = 0;
    std::uint64_t cache_generation = 0;
    Staleness result;
  };

  void forget_cache() {
    cached_files_.reset();
    cache_.reset();
    last_count_.reset();
  }

  // The cache as the file holds it now: read again only when the file is
  // another one than the kept cache was read from.
  Result<void> keep_cache_current() {
    const std::optional<FileIdentity> now = file_identity(cache_folder_ / CacheManager::kFileName);
    if (cache_ && now == cache_identity_) return {};
    forget_cache();
    SORBIX_ASSIGN_OR_RETURN(cache_, CacheManager::load(cache_folder_));
    cached_files_.emplace(cache_->metadata());
    cache_identity_ = now;
    ++cache_generation_;
    return {};
  }

  // The record of offsets as its file holds it now (none when it is missing
  // or refused): read again only when the file is another one.
  void keep_offsets_current() {
    const fs::path file = cache_folder_ / kLogOffsetsFileName;
    std::optional<FileIdentity> now = file_identity(file);
    if (offsets_read_ && now == offsets_identity_) return;
    offsets_ = now ? LogOffsets::load(file) : std::nullopt;
    offsets_identity_ = now;
    offsets_read_ = true;
  }

  fs::path cache_folder_;
  std::optional<ConversationSearcher> searcher_;
  LogFolderWatch watch_{Config::get()};
  std::optional<CacheManager> cache_;
  std::optional<CachedFileIndex> cached_files_;  // over cache_'s entries
  std::optional<FileIdentity> cache_identity_;  // none: the file could not be examined
  std::uint64_t cache_generation_ = 0;
  std::optional<LastStaleCount> last_count_;
  std::optional<LogOffsets> offsets_;
  std::optional<FileIdentity> offsets_identity_;
  bool offsets_read_ = false;
  std::optional<LastSessionRead> last_session_;
  // meta.json as it was when the searcher last took a commit by looking at
  // it (none before the first look).
  std::optional<FileIdentity> meta_seen_;
  bool opened_during_build_;
  std::optional<sorbix::Task<void>> primed_;  // the first listing, made in the background; declared last, so it ends first
};

}  // namespace

Result<std::unique_ptr<Conversations>> open_conversations(const fs::path& cache_folder) {
  // The cache the pass read opens the searcher; read it here only when the
  // pass did not run.
  // A pass that fails (a full disk, say) leaves the committed index as it
  // was: the server answers from that one.
  // The pass hands on its open index with a reader that follows commits. It
  // walks the logs on its own, not through the server's watch: setting a
  // watch on every folder costs as much again as the walk, and the client
  // waits for the pass before its "initialize" is answered. The watch is
  // set afterwards, in the background, while the client initializes (see
  // LiveIndex), by a walk of its own that watches each folder before it
  // lists it, so no change made meanwhile is missed.
  bool building = false;
  // Another process held the lock and had not completed its pass when this
  // one gave up waiting for it.
  bool other_pass = false;
  auto opened = [&]() -> Result<ConversationSearcher> {
    StartupHandOver hand_over;
    const StartupOptions options{.reload_policy = sorbix::reader::ReloadPolicy::OnCommitWithDelay};
    if (auto pass = ensure_index_at_startup(cache_folder, options, hand_over); !pass) {
      if (!committed_index_exists(cache_folder)) return std::unexpected(std::move(pass.error()));
      hand_over.cache.reset();
      LOG_ERROR(kServerTarget, "The index could not be updated, answering from the index as it was: {}",
                pass.error().chain_text());
    }
    building = index_build_in_progress(cache_folder);
    other_pass = hand_over.other_pass;
    return open_searcher_after_startup(cache_folder, hand_over);
  }();
  // The pass's writer and what it kept for the searcher (the cache's
  // entries) are gone: the server does not keep their memory.
  release_freed_memory();
  std::optional<ConversationSearcher> searcher;
  if (opened) {
    searcher = std::move(*opened);
  } else if (!other_pass) {
    return std::unexpected(std::move(opened.error()));
  }
  // Otherwise another process was still repairing the index: the server
  // starts all the same and opens it at its first call that reads it.
  return std::unique_ptr<Conversations>(
      std::make_unique<LiveIndex>(cache_folder, std::move(searcher), building));
}

}  // namespace threadseek::mcp
