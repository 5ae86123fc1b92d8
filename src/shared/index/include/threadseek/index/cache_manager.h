#pragma once
// The cache of indexed files: for every conversation log that has been
// indexed, its size and modification time at indexing (so an update parses
// only logs that changed), per-session message counts, the totals the
// status commands print, and the settings the documents were made with (so
// that a change of them has every log read again). One JSON file, "cache-metadata.json", in the cache
// folder beside the index.
//
// A CacheManager is used by one thread at a time. Only the holder of the
// exclusive index lock updates and saves it (the "cache clear" command takes
// the lock too). The file is replaced in one step (temporary file, sync,
// rename), so a reader never sees half of it; the folder is not synced for
// it (a crash may bring back the previous file, whose logs are indexed
// again).

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sorbix/common/datetime.h"
#include "threadseek/base/config.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/base/error.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/path_order.h"

namespace threadseek {

// One indexed log file.
struct FileMetadata {
  std::uint64_t size = 0;
  sorbix::DateTime modified;    // whole seconds
  sorbix::DateTime indexed_at;  // full precision
  std::uint64_t entry_count = 0;
  // User and Assistant messages per session; empty for side-agent logs.
  std::map<std::string, std::uint64_t> conversation_counts;
  bool counts_backfilled = false;

  bool operator==(const FileMetadata&) const = default;
};

// The file's root object. Paths compare by their components.
struct CacheMetadata {
  std::map<std::string, FileMetadata, PathTextLess> indexed_files;
  std::optional<sorbix::DateTime> last_full_scan;
  std::uint64_t total_entries = 0;
  std::map<std::string, std::uint64_t> session_counts;
  // The settings the documents of the indexed logs were made with; nothing
  // when they are not known (a file written before they were recorded, a
  // cache no pass has indexed into).
  std::optional<ParserSettings> document_settings;
  // Indexed logs whose documents were made with settings other than
  // document_settings, each to be read again whole: what remains of them
  // when a pass that reads them again is cut short. Only logs of
  // indexed_files.
  std::set<std::string, PathTextLess> logs_to_read_again;

  bool operator==(const CacheMetadata&) const = default;
};

// Makes `metadata` the cache of documents made with `settings`: when its
// documents were made with other settings, or with settings it does not
// know, every indexed log is to be read again (logs_to_read_again). The
// passes call it before they look for changed logs.
void expect_documents_of(CacheMetadata& metadata, const ParserSettings& settings);

// Whether the documents of every indexed log were made with `settings`.
bool documents_made_with(const CacheMetadata& metadata, const ParserSettings& settings);

struct ProjectCacheStats {
  std::string name;
  std::uint64_t files = 0;
  std::uint64_t entries = 0;
  sorbix::DateTime last_updated;
};

struct CacheStats {
  std::vector<ProjectCacheStats> projects;  // newest first
  std::uint64_t total_files = 0;
  std::uint64_t total_entries = 0;
  double cache_size_mb = 0;
  std::optional<sorbix::DateTime> last_updated;
};

// The pretty JSON form of the cache (2-space indent, no final newline) and its
// reader. Exposed for tests and for tools that read the file.
Result<std::string> cache_metadata_to_json(const CacheMetadata& metadata);
Result<CacheMetadata> cache_metadata_from_json(std::string_view text);
// The two readers behind it: the direct one reads the text straight into the
// metadata and gives nothing on any fault or on a form it leaves to the
// generic one (records given as arrays, fractions or exponents in unknown
// keys, deep nesting in them); the generic one goes through the JSON value
// tree and names every fault. Both give the same metadata wherever the
// direct one gives any.
std::optional<CacheMetadata> cache_metadata_from_json_direct(std::string_view text);
Result<CacheMetadata> cache_metadata_from_json_generic(std::string_view text);

// Whether a log whose metadata reads `size` and `modified` (whole seconds)
// now is still the one `file` was indexed from: the same size and time, and
// a time older than the second in which it was indexed (within that second
// it may have been written again, to the same size, after it was read). An
// entry indexed within its log's last second is thus parsed again by each
// pass until one indexes it in a later second. The one rule of the passes
// and of the staleness counts.
bool unchanged_since_indexed(const FileMetadata& file, std::uint64_t size, sorbix::DateTime modified);

// The clock reading to record as an entry's `indexed_at`, taken before its
// log's size and time are read: from the clock file times come from, so that
// a later write never gets an older time.
sorbix::DateTime indexing_clock_now();

// Whether `name` is one that the program or its engine gives to what it
// makes in a cache folder: the engine's files (segment files, meta.json,
// .managed.json, its lock and marker files, its temporaries), the program's
// records and markers, cache-metadata.json and their temporaries; for a
// folder (`is_folder`), the rebuild's. The index lock file is not among them:
// it is never removed.
bool is_own_cache_entry(std::string_view name, bool is_folder);

// Removes everything in `cache_dir` except the index lock file (found by
// path and by device and inode), so a lock held on it stays in force. A
// missing folder is fine. A folder named by the setting `cache_dir` is the
// user's: there only the plain files and folders of is_own_cache_entry go.
Result<void> empty_cache_folder(const std::filesystem::path& cache_dir);
// The same, sparing also the entries whose name `keep` accepts. Failures
// name what failed: "reading index directory {}", "listing index directory
// {}", "removing {}".
Result<void> empty_cache_folder(const std::filesystem::path& cache_dir,
                                const std::function<bool(const std::filesystem::path&)>& keep);

// The cache's entries by path text, for counting many listings against one
// loaded cache without building paths. Texts match as the paths' components
// do (a run of "/" counts as one). Valid while the metadata is unchanged.
class CachedFileIndex {
 public:
  explicit CachedFileIndex(const CacheMetadata& metadata);
  // Moves keep the texts in place (the keys view them); copies would not.
  CachedFileIndex(CachedFileIndex&&) noexcept = default;
  CachedFileIndex& operator=(CachedFileIndex&&) noexcept = default;
  CachedFileIndex(const CachedFileIndex&) = delete;
  CachedFileIndex& operator=(const CachedFileIndex&) = delete;
  const FileMetadata* find(std::string_view path) const;

 private:
  // Keyed by the metadata's own path texts (a path of single slashes, as
  // walks give them, is its own component text), else by the texts below.
  std::unordered_map<std::string_view, const FileMetadata*> entries_;
  std::deque<std::string> component_texts_;
};

struct StaleCounts {
  std::uint64_t stale = 0;  // cached files whose size or modification time changed, or whose time cannot be read
  std::uint64_t fresh = 0;  // files the cache does not know yet

  bool operator==(const StaleCounts&) const = default;
};

// A log that a pass left out of the index (it could not be read or parsed,
// or its path or time cannot be kept), as it was then. The time of its last
// change of status counts too: a log made readable again (its mode set
// back) keeps its size and modification time.
struct LeftOutLog {
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  timespec changed{};

  bool operator==(const LeftOutLog& other) const noexcept {
    return size == other.size && modified_seconds == other.modified_seconds &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};
using LeftOutLogs = std::unordered_map<std::string, LeftOutLog>;  // by path text, as the walk gives it

struct LogOffsets;

// How count_stale_logs treats a listing.
struct StaleCountOptions {
  std::optional<std::size_t> skip;  // the log at this position is not counted
  // Gets the lines of the cached files counted stale because their time
  // could not be read.
  std::vector<std::string>* logged = nullptr;
  // Logs left out by the passes of this process: one that has not changed
  // since is counted neither stale nor new (the pass would leave it out
  // again; the note that says so is the pass's).
  const LeftOutLogs* left_out = nullptr;
  // The listing's metadata may be older than the cache (a folder watch sees
  // no write made through a hard link elsewhere, nor through a shared
  // mapping): a cached log that the listing shows changed is stat'ed again,
  // and what it has now decides.
  bool recheck_changed = false;
  // The record of how far each log was read (log_offsets.h): a cached log of
  // its entry's size and time whose time proves nothing (it is not older
  // than the second it was indexed in, or is ahead of the clock) is fresh
  // when its bytes are still those indexed (log_bytes_as_recorded). Without
  // it such a log is stale.
  const LogOffsets* offsets = nullptr;
  // Set when a log was counted fresh by its bytes: that count holds for the
  // bytes read now only (a rewrite to the same size and time changes no
  // metadata), so it must not be kept for a later listing.
  bool* proven_by_bytes = nullptr;
};

// The staleness count of CacheManager::count_stale_files over a listing whose
// metadata the walk read already (so nothing is read again), leaving out the
// log at `skip`. Cached files whose time could not be read are counted stale
// and logged as there; `logged` (when given) gets those lines. A log whose
// metadata could not be read is counted neither stale nor new, and said once
// as a pass notice.
StaleCounts count_stale_logs(const CachedFileIndex& index, std::span<const DiscoveredLog> logs,
                             std::optional<std::size_t> skip, std::vector<std::string>* logged = nullptr);
StaleCounts count_stale_logs(const CachedFileIndex& index, std::span<const DiscoveredLog> logs,
                             const StaleCountOptions& options);

class CacheManager {
 public:
  static constexpr const char* kFileName = "cache-metadata.json";

  // Loads the cache of `cache_dir`. A file that cannot be examined counts as
  // no cache; an unreadable or malformed one fails with "reading {}" or
  // "parsing {}".
  static Result<CacheManager> load(std::filesystem::path cache_dir);
  // An empty cache for `cache_dir`, without reading its file: for the runs
  // that throw the file away anyway (rebuild, vacuum, clear) and so must
  // work when it is damaged.
  static CacheManager empty(std::filesystem::path cache_dir);

  // Writes the cache, creating the folder when needed.
  Result<void> save() const;
  // The same save with the file's new contents written beside it now, and
  // synced and put in place later, once what the cache names is committed:
  // the cache as it is now is what the file will hold.
  Result<StagedReplacement> stage_save() const;

  // Empties the cache folder as empty_cache_folder does (sparing the index
  // lock file, and in a folder named in the settings everything that is not
  // the program's), resets the cache and saves it.
  Result<void> clear();

  // Totals, folder size and per-project figures; never fails.
  CacheStats stats() const;

  // (stale, new) among `discovered`: cached files whose size or time changed
  // or whose time cannot be read, and files without an entry. A cached file
  // whose metadata cannot be read is not stale: no pass could index it; it
  // is said once as a pass notice instead. Never fails.
  std::pair<std::uint64_t, std::uint64_t> count_stale_files(std::span<const std::filesystem::path> discovered) const;

  const std::filesystem::path& cache_dir() const noexcept { return cache_dir_; }
  const CacheMetadata& metadata() const noexcept { return metadata_; }
  CacheMetadata& metadata() noexcept { return metadata_; }

 private:
  CacheManager(std::filesystem::path cache_dir, CacheMetadata metadata);

  std::filesystem::path cache_dir_;
  std::filesystem::path metadata_path_;
  CacheMetadata metadata_;
};

// Whether a failed CacheManager::load met a damaged file (read, but not
// UTF-8 or not the cache's JSON), which a rebuild mends, rather than a file
// that could not be read.
bool is_cache_damage(const Error& load_error);

}  // namespace threadseek
