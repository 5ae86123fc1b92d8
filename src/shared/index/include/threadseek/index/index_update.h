#pragma once
// Keeping the conversation index in step with the log files: the incremental
// update (parse only new and changed logs, replace their documents, commit
// once, save the cache) and the start-up pass that runs it under the
// exclusive index lock before a search-like command or the MCP server.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorbix/common/datetime.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/index/lock.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/logs/conversation_message.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/base/error.h"

namespace threadseek {

// One parsed log.
struct ParsedFile {
  std::filesystem::path path;
  std::vector<ConversationMessage> messages;
  std::optional<std::string> agent_id;
  std::uint64_t size = 0;
  sorbix::DateTime modified;  // whole seconds, read just before parsing
};

// Parses one log for indexing; a file that cannot be examined or parsed is
// logged and yields nothing.
std::optional<ParsedFile> index_file_job(bool full_tool_output, const std::filesystem::path& path);

// Brings the index and the cache up to date with `discovered` (the paths as
// discovery gave them): unchanged files are skipped by size and time, the
// others parsed in parallel and their documents replaced, then one commit and
// one save of the cache, the pass ended as every pass ends (finish_pass,
// which marks the index complete; the caller ends the writer). The caller
// holds the exclusive index lock. A failed update removes what it wrote
// (ConversationIndex::discard_uncommitted).
// `known`, when given, holds what discovery read of each of `discovered` (same
// order), which is then not read again.
Result<void> update_index(CacheManager& cache, ConversationIndex& index, std::vector<std::filesystem::path> discovered,
                          std::span<const DiscoveredLog> known = {});
// The same over a listing of discovery (paths and what it read of each).
Result<void> update_index(CacheManager& cache, ConversationIndex& index, std::span<const DiscoveredLog> logs);

// The record of how far each log was read (log_offsets.h), made by an
// update and written after the cache it goes with. Encoded only then, with
// the save: a record names every indexed log, and the text of a large folder's
// costs the search a small update runs beside that save.
struct PendingOffsets {
  std::filesystem::path file;
  LogOffsets offsets;
};

// What an update that committed leaves to the end of its pass
// (finish_pass): the cache already holds the update's entries, totals and
// time of the scan. Nothing a search sees changes with the save, so it can
// run beside the reload of a reader and a search.
struct PendingSave {
  std::uint64_t files_processed = 0;
  std::uint64_t entries_added = 0;
  // The cache's new text, written beside the update's last commit: the save
  // is then its sync and rename. None when it could not be written.
  std::shared_ptr<StagedReplacement> staged;
  // Written after the cache, when the update made one.
  std::shared_ptr<const PendingOffsets> offsets;

  // Puts the cache's new text in place (or, without one, saves `cache`) and
  // logs the update's last line: the update's outcome, as update_index would
  // have returned it. Called once, by finish_pass.
  Result<void> save_cache(const CacheManager& cache) const;
  // Then, once the cache is saved, the record of offsets. A failure is
  // logged and leaves no record: the grown logs are read whole once.
  void write_offsets() const;
};

// As update_index, but an update that queued logs returns as soon as its
// changes are committed, with the totals set: the save of the cache is left
// to the caller, who must end the pass with finish_pass before anyone else
// writes the cache. Nothing is left to save when no log was queued.
Result<std::optional<PendingSave>> update_index_leaving_save(CacheManager& cache, ConversationIndex& index,
                                                             std::span<const DiscoveredLog> logs);
// The same over the paths as discovery gave them (`known` as update_index
// takes it).
Result<std::optional<PendingSave>> update_index_leaving_save(CacheManager& cache, ConversationIndex& index,
                                                             std::vector<std::filesystem::path> discovered,
                                                             std::span<const DiscoveredLog> known = {});

// What a front end adds to the end of a pass (finish_pass).
struct PassEnd {
  // The pass's writer, ended (after its merges) on a thread of its own
  // beside the save: the commit left nothing for a failed save to take back.
  std::optional<ConversationIndex> writer;
  // The index lock the pass holds, released once the writer has ended;
  // none when the caller releases its own.
  IndexLock* lock = nullptr;
  // Whether a merge that failed to write the index (a sync that failed
  // after the last commit) is the pass's failure: for a front end that
  // waits for the merges anyway. The index is then marked complete only
  // once they have ended.
  bool merges_fail_pass = false;
  // Runs on the calling thread beside the save (which then runs on a
  // worker) and the writer's end: the reload of a reader that takes the
  // pass's commit, made already.
  std::function<void()> beside_save;
  // Told the save's outcome on the thread that saved, as soon as it is
  // known, before the index is marked complete, the record of offsets
  // written and the writer waited for: a caller that waits for the save
  // only. A pass with nothing to save is told success.
  std::function<void(const Result<void>&)> saved;
};

// The end of every pass (the start-up pass, in the foreground or in the
// background, a reindex, a rebuild), in one order:
//  1. the writer's end (its merges, its threads) on a worker, or here with nothing to run beside it;
//  2. the cache's save (`pending`, none when the pass left nothing to save):
//     the commit it names is durable already, so the cache never names an
//     entry whose documents a crash could lose; beside it `beside_save`,
//     then `saved` with its outcome;
//  3. when the merges are the pass's, the wait for them;
//  4. once the cache is saved (and the merges ended, when they count), the
//     index is marked complete (mark_index_complete);
//  5. once the cache is saved, the record of offsets, which names the
//     cache's entries: a record is never ahead of the cache file;
//  6. the wait for the writer's end, then the release of `lock`.
// Returns the save's failure, else the merges' when they count. What the
// save throws is thrown once the writer has ended and the lock is released.
Result<void> finish_pass(const CacheManager& cache, const std::optional<PendingSave>& pending, PassEnd end);

// What the passes of this process repaired or left out since the last call,
// one text each, for a person who sees no warnings (the command line shows
// errors only by default, the MCP server logs nothing else): an index or a
// cache of indexed files that could not be read and was rebuilt from the
// logs, a log that could not be read and is left out of the index. Each is
// also logged as a warning. The command line says each on standard error,
// the MCP server as a note in its next search's text.
// A log left out again by a later pass, unchanged since, is not said again;
// each text is said once however many passes gave it. Also the indexed logs
// that a pass read again whole, unchanged or not, because their documents
// were made with other settings (take_logs_read_again).
std::vector<std::string> take_pass_notices();

// The text that says how many indexed logs the passes of this process read
// again whole since the last call because the settings that shape their
// documents differ from those they were made with, and which differ;
// nothing when none was. Taken, it is no longer among the pass notices.
std::optional<std::string> take_logs_read_again();

// The logs the passes of this process left out, each as it was the last time
// (for counts that should not take them for new or changed logs while they
// stay as they were).
LeftOutLogs left_out_logs();

// Makes sure the index of `cache_dir` exists, has the expected schema and
// holds the current logs. Never waits: a busy or unusable index lock is
// logged and the pass returns success without indexing.
// When the pass ran, `kept` (if given) receives the cache as the pass left
// it, for a caller that would load it next: the file's content, except that
// entries of logs that vanished since discovery may be gone from it.
Result<void> ensure_index_at_startup(const std::filesystem::path& cache_dir,
                                     std::optional<CacheManager>* kept = nullptr);

// The end of a start-up pass that returned before it: finish_pass (the save
// of the cache of indexed files and the pass's last line, the end of the
// index writer, which waits for its merges, and the release of the index
// lock) on a thread of its own. The pass's changes are committed and the
// reader it handed on sees them; what is left changes nothing a search finds.
class BackgroundPassEnd {
 public:
  [[nodiscard]] BackgroundPassEnd(CacheManager cache, ConversationIndex index, IndexLock lock, PendingSave pending);
  BackgroundPassEnd(const BackgroundPassEnd&) = delete;
  BackgroundPassEnd& operator=(const BackgroundPassEnd&) = delete;
  // Waits for all of it.
  ~BackgroundPassEnd();
  // Waits for all of it; the cache stays.
  void finish() noexcept;

  // Waits for the save: the pass's outcome, as ensure_index_at_startup would
  // have returned it. A failure is the pass's failure: the cache file was
  // not replaced. What the save threw is thrown here.
  Result<void> saved();
  // The cache as the pass left it; the save reads it meanwhile, so it is
  // only read.
  const CacheManager& cache() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What the caller asks of a start-up pass.
struct StartupOptions {
  // An update of an existing index may return once its changes are
  // committed and the reader handed on sees them, leaving the rest to
  // `StartupHandOver::end` (the cache is then there, not in `StartupHandOver::cache`).
  // The caller must take the outcome from BackgroundPassEnd::saved() before it
  // answers, and treat a failure as a failed pass.
  bool end_in_background = false;
  // How the reader handed on follows later commits.
  sorbix::reader::ReloadPolicy reload_policy = sorbix::reader::ReloadPolicy::Manual;
};

// What the start-up pass leaves for the reads that follow it in the same
// process, so that nothing is opened or walked twice. All of it is filled by
// the pass.
struct StartupHandOver {
  // Set when the pass returned before its end (StartupOptions::end_in_background).
  std::unique_ptr<BackgroundPassEnd> end;
  // Filled when the pass ran: the cache as `kept` above; or when another
  // process held the lock and the pass was skipped, as this process read it.
  std::optional<CacheManager> cache;
  // Set when another process held the lock and was still indexing (an
  // update, a build or a repair not yet completed) when the pass was skipped:
  // what is read may miss the latest changes, or not be readable yet.
  bool other_pass = false;
  // Filled when the pass opened an existing index: the engine index and a
  // reader whose segments passed the check (reloaded after the pass's
  // commit); or, the same, when the pass was skipped.
  std::optional<sorbix::index::Index> index;
  std::optional<sorbix::reader::IndexReader> reader;
};
Result<void> ensure_index_at_startup(const std::filesystem::path& cache_dir, const StartupOptions& options,
                                     StartupHandOver& hand_over);

}  // namespace threadseek
