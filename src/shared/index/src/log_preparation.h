#pragma once
// Reading and parsing the queued logs of a pass into engine documents: one
// log at a time (prepare_file), ahead of the caller on a few threads
// (PreparePipeline), or by the indexing worker that takes a run of them
// (LogRun).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorbix/common/ordered_jobs.h"
#include "threadseek/base/error.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/index/index_update.h"
#include "threadseek/index/log_offsets.h"

namespace threadseek::index_internal {

// A log that only grew since it was indexed, as its record and its cache
// entry tell, or that has the size it had while its time says it may have
// been written again since: its lines past `offset.offset` are read alone
// (none for the latter), once its file and the bytes before that offset
// prove to be the ones indexed.
struct AppendFrom {
  LogOffset offset;
  FileMetadata entry;
};

// Where the read of a log ended, in the file it read: what the record of
// offsets keeps of the log beside its new cache entry.
struct ReadEnd {
  std::uint64_t device = 0;  // the file read (the fstat of its descriptor)
  std::uint64_t inode = 0;
  std::uint64_t offset = 0;  // just past the last line feed indexed
  std::uint64_t lines = 0;   // the lines before it
  bool tail_kept = false;    // the text after it (a last line without its line feed) gave a document
  std::uint64_t checksum = 0;  // log_checksum of every byte before `offset`
  // The file as its fstat showed it before the read, when any later write
  // is bound to show otherwise (LogSighting::settles).
  std::optional<FileIdentity> settled;
};

// One queued log, parsed and turned into documents on a parse thread.
struct PreparedFile {
  ParsedFile parsed;  // without its messages once the documents are built
  std::uint64_t count = 0;
  std::map<std::string, std::uint64_t> conversation_counts;
  std::string source;
  std::vector<sorbix::schema::Document> documents;
  std::size_t index_bytes = 0;
  // Only the lines past the offset it was read on from (AppendFrom) were
  // read: the documents add to those of the log in the index, its counts to
  // those of the cache entry it was read on from.
  bool appended = false;
  ReadEnd read_end;
};

// `indexed`: the cache has an entry for the log, which a failed read then
// leaves in the index as it was.
std::optional<PreparedFile> prepare_file(const IndexFields& fields, const std::filesystem::path& path,
                                         const AppendFrom* from = nullptr, bool indexed = false);

// Called by a parse job with each log it has looked at (its size, time and
// identity taken), before it reads any of its bytes: for tests that replace
// a log between the two. No hook is set outside such tests. Returns the
// previous hook.
using LogLookedAtHook = void (*)(const std::filesystem::path& path);
LogLookedAtHook set_log_looked_at_hook(LogLookedAtHook hook) noexcept;

// How a pipeline prepares one log: prepare_file, or a stand-in for tests.
using PrepareFile = std::optional<PreparedFile> (*)(const IndexFields& fields, const std::filesystem::path& path,
                                                    const AppendFrom* from, bool indexed);

// One log prepared by `prepare_one`, as every job of a pass prepares it: a
// log that memory runs out on (a line longer than what the process may
// hold) fails the pass, naming the log, as a failure to index its documents
// would, so that the index stays as it was and the next pass reads the log
// again. Anything else thrown is a fault, and goes on.
Result<std::optional<PreparedFile>> prepare_guarded(PrepareFile prepare_one, const IndexFields& fields,
                                                    const std::filesystem::path& path, const AppendFrom* from,
                                                    bool indexed);

// Parses and prepares the queue on a few threads, ahead of the caller, who
// takes the files in queue order (the index gets the same documents in the
// same order whatever the timing). The threads stay at most a window of
// files and of document bytes (Document::heap_bytes; a file being parsed
// counts twice its size until its documents are built) ahead of the caller,
// so a large pass never holds all its logs in memory. A file that memory ran
// out on (a huge line, say) is the failure `take` gives for it
// (prepare_guarded); anything else preparing a file throws is thrown by
// `take` for that file, on the caller's thread, as when the caller prepares
// it itself. The caller prepares the file it takes next itself when no
// thread has started it (no worker idle, say). `indexed` (when given) tells
// of each queued log whether the cache has an entry for it.
class PreparePipeline {
 public:
  PreparePipeline(const IndexFields& fields, const std::vector<std::filesystem::path>& queue,
                  const std::vector<std::uint64_t>& sizes, const std::vector<std::optional<AppendFrom>>& appends,
                  PrepareFile prepare_one = &prepare_file, const std::vector<bool>* indexed = nullptr);
  PreparePipeline(const PreparePipeline&) = delete;
  PreparePipeline& operator=(const PreparePipeline&) = delete;
  // Stops the threads, waiting for the files they are at.
  ~PreparePipeline() = default;

  // The next file of the queue, in queue order, once prepared (nothing when
  // its job yielded nothing), or the failure of preparing it.
  Result<std::optional<PreparedFile>> take();

 private:
  using Prepared = Result<std::optional<PreparedFile>>;

  static constexpr std::uint64_t kWindowBytes = 64ULL << 20;

  Prepared prepare(std::size_t k);

  const IndexFields fields_;
  const std::vector<std::filesystem::path>& queue_;
  const std::vector<std::optional<AppendFrom>>& appends_;
  const PrepareFile prepare_one_;
  const std::vector<bool>* const indexed_;
  sorbix::OrderedJobs<Prepared> jobs_;  // last: its end waits for the jobs running
};

// A run of queued logs for a new index: each log is parsed and made into
// documents by the indexing worker that takes the run, one log at a time, so
// the documents live only on that thread and only until they are recorded.
// What each log gave is kept for the caller, who reads it once the run is
// committed (the commit waits for the worker, which orders the two). It
// holds its own paths: after a failed pass a worker may still be at it while
// the pass's queue goes.
class LogRun final : public sorbix::indexer::DocumentSource {
 public:
  LogRun(const IndexFields& fields, std::span<const std::filesystem::path> paths)
      : fields_(fields), paths_(paths.begin(), paths.end()), prepared_(paths.size()) {}

  // The documents of the next log of the run (none when its job yielded
  // nothing); false past the last. A log that memory ran out on fails the
  // worker, and so the pass, naming it (prepare_guarded).
  sorbix::Result<bool> next(std::vector<sorbix::schema::Document>& out) override;
  // The log of the documents last given, which the worker's failure names
  // when memory runs out while it indexes them.
  std::string piece_name() const override;

  std::size_t size() const noexcept { return paths_.size(); }
  // The i-th log of the run: nothing when its job yielded nothing or the
  // run was not indexed.
  std::optional<PreparedFile>& prepared(std::size_t i) noexcept { return prepared_[i]; }

 private:
  const IndexFields fields_;
  const std::vector<std::filesystem::path> paths_;
  std::vector<std::optional<PreparedFile>> prepared_;
  std::size_t next_ = 0;
};

}  // namespace threadseek::index_internal
