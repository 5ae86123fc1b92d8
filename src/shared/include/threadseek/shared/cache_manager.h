#pragma once
// The cache of indexed files: for every conversation log that has been
// indexed, its size and modification time at indexing (so an update parses
// only logs that changed), per-session message counts, and the totals the
// status commands print. One JSON file, "cache-metadata.json", in the cache
// folder beside the index.
//
// A CacheManager is used by one thread at a time. Only the holder of the
// exclusive index lock updates and saves it (the "cache clear" command takes
// the lock too). The file is replaced in one step (temporary file, sync,
// rename, folder sync), so a reader never sees half of it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sorbix/common/datetime.h"
#include "threadseek/shared/error.h"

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
  std::map<std::filesystem::path, FileMetadata> indexed_files;
  std::optional<sorbix::DateTime> last_full_scan;
  std::uint64_t total_entries = 0;
  std::map<std::string, std::uint64_t> session_counts;

  bool operator==(const CacheMetadata&) const = default;
};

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

// Removes everything in `cache_dir` except the index lock file (found by
// path and by device and inode), so a lock held on it stays in force. A
// missing folder is fine.
Result<void> empty_cache_folder(const std::filesystem::path& cache_dir);
// The same, sparing also the entries whose name `keep` accepts. Failures
// name what failed: "reading index directory {}", "listing index directory
// {}", "removing {}".
Result<void> empty_cache_folder(const std::filesystem::path& cache_dir,
                                const std::function<bool(const std::filesystem::path&)>& keep);

class CacheManager {
 public:
  static constexpr const char* kFileName = "cache-metadata.json";

  // Loads the cache of `cache_dir`. A file that cannot be examined counts as
  // no cache; an unreadable or malformed one fails with "reading {}" or
  // "parsing {}".
  static Result<CacheManager> load(std::filesystem::path cache_dir);

  // Writes the cache, creating the folder when needed.
  Result<void> save() const;

  // Empties the cache folder (sparing the index lock file, found by path and
  // by device and inode, so a held lock stays in force), resets the cache and
  // saves it.
  Result<void> clear();

  // Totals, folder size and per-project figures; never fails.
  CacheStats stats() const;

  // (stale, new) among `discovered`: cached files whose size or time changed
  // or cannot be read, and files without an entry. Never fails.
  std::pair<std::uint64_t, std::uint64_t> count_stale_files(std::span<const std::filesystem::path> discovered) const;

  const std::filesystem::path& cache_dir() const noexcept { return cache_dir_; }
  const std::filesystem::path& metadata_path() const noexcept { return metadata_path_; }
  const CacheMetadata& metadata() const noexcept { return metadata_; }
  CacheMetadata& metadata() noexcept { return metadata_; }

 private:
  CacheManager(std::filesystem::path cache_dir, CacheMetadata metadata);

  std::filesystem::path cache_dir_;
  std::filesystem::path metadata_path_;
  CacheMetadata metadata_;
};

}  // namespace threadseek
