#include "threadseek/index/cache_manager.h"

#include "pass_notices.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "threadseek/base/dates.h"
#include "threadseek/base/paths.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/logs/discovery.h"

namespace threadseek {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "threadseek::shared::cache";

// Whether a cached, discovered file whose metadata could be read changed
// since it was indexed. A file whose time cannot be read counts as stale and
// is logged; the line is also added to `logged` when given.
bool changed_since_indexed(std::string_view path, const FileMetadata& file, std::uint64_t size,
                           std::int64_t mtime_seconds, std::vector<std::string>* logged) {
  if (mtime_seconds >= 0) {
    if (size != file.size) return true;
    if (auto modified = sorbix::DateTime::from_timestamp_secs(mtime_seconds)) {
      return !unchanged_since_indexed(file, size, *modified);
    }
  }
  // The rare cases, through the general time conversion and its errors.
  const Result<sorbix::DateTime> modified = modified_time_from_seconds(mtime_seconds);
  if (!modified) {
    std::string line =
        fmt::format("Counting {} as stale: {}", path_display(fs::path(path)), modified.error().chain_text());
    LOG_ERROR(kTarget, "{}", line);
    if (logged != nullptr) logged->push_back(std::move(line));
    return true;
  }
  return !unchanged_since_indexed(file, size, *modified);
}

// Whether a discovered log's metadata could be read (`stat_error` 0). One
// that could not is counted neither stale nor new: no pass can index it
// while it stays so, and a count that took it for changed would say so on
// every call. One that is gone is left to the pass; any other failure is
// said once, as the pass says it.
bool examined(const std::string& path, int stat_error, bool indexed) {
  if (stat_error == 0) {
    index_internal::examined_log(path);
    return true;
  }
  if (stat_error != ENOENT && stat_error != ENOTDIR) index_internal::note_unexaminable_log(path, stat_error, indexed);
  return false;
}

// A path's text with each run of "/" taken as one: two texts are equal so
// exactly when the paths are equal by their components.
std::string component_text(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

CachedFileIndex::CachedFileIndex(const CacheMetadata& metadata) {
  entries_.reserve(metadata.indexed_files.size());
  for (const auto& [path, file] : metadata.indexed_files) {
    if (path.find("//") == std::string::npos) {
      entries_.emplace(path, &file);
    } else {
      entries_.emplace(component_texts_.emplace_back(component_text(path)), &file);
    }
  }
}

const FileMetadata* CachedFileIndex::find(std::string_view path) const {
  // Texts made by one walk have single slashes: most need no copy.
  const bool plain = path.find("//") == std::string_view::npos;
  auto found = plain ? entries_.find(path) : entries_.find(component_text(path));
  return found == entries_.end() ? nullptr : found->second;
}

StaleCounts count_stale_logs(const CachedFileIndex& index, std::span<const DiscoveredLog> logs,
                             std::optional<std::size_t> skip, std::vector<std::string>* logged) {
  return count_stale_logs(index, logs,
                          StaleCountOptions{.skip = skip,
                                            .logged = logged,
                                            .left_out = nullptr,
                                            .recheck_changed = false,
                                            .offsets = nullptr,
                                            .proven_by_bytes = nullptr});
}

StaleCounts count_stale_logs(const CachedFileIndex& index, std::span<const DiscoveredLog> logs,
                             const StaleCountOptions& options) {
  const auto left_out_unchanged = [&](const DiscoveredLog& log) {
    if (options.left_out == nullptr || log.stat_error != 0) return false;
    const auto found = options.left_out->find(log.path);
    if (found == options.left_out->end() || found->second.size != log.size ||
        found->second.modified_seconds != log.modified.tv_sec) {
      return false;
    }
    // A listing kept by a watch may hold an older status change time than
    // the log has (a change of mode alone moves no listing): asked now, of
    // the few logs left out only.
    struct stat info {};
    if (::stat(log.path.c_str(), &info) != 0) return false;
    return index_internal::left_out_state(&info) == found->second;
  };
  // A log of its entry's size and time that its time alone does not prove
  // unchanged, settled as the record says (what the listing shows of it is
  // what a read saw), or proven by its bytes.
  const auto proven_by_bytes = [&](const DiscoveredLog& now, const FileMetadata& file) {
    if (options.offsets == nullptr || now.stat_error != 0 || now.size != file.size ||
        now.modified.tv_sec != file.modified.into_timestamp_secs()) {
      return false;
    }
    if (log_settled(*options.offsets, now.path, file, now.identity())) return true;
    if (!log_bytes_as_recorded(*options.offsets, now.path, file)) return false;
    if (options.proven_by_bytes != nullptr) *options.proven_by_bytes = true;
    return true;
  };
  // A changed log whose listed metadata is confirmed against the file itself.
  const auto changed = [&](const DiscoveredLog& log, const FileMetadata& file) {
    const auto differs = [&](const DiscoveredLog& now, std::vector<std::string>* logged) {
      return changed_since_indexed(now.path, file, now.size, now.modified.tv_sec, logged) &&
             !proven_by_bytes(now, file);
    };
    if (!options.recheck_changed) return differs(log, options.logged);
    if (!differs(log, nullptr)) return false;
    const DiscoveredLog now = stat_log(log.path);
    return examined(now.path, now.stat_error, true) && !left_out_unchanged(now) && differs(now, options.logged);
  };
  StaleCounts counts;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if (options.skip && *options.skip == i) continue;
    const DiscoveredLog& log = logs[i];
    const FileMetadata* file = index.find(log.path);
    if (!examined(log.path, log.stat_error, file != nullptr)) continue;
    if (file == nullptr) {
      if (!left_out_unchanged(log)) ++counts.fresh;
      continue;
    }
    if (!options.recheck_changed && left_out_unchanged(log)) continue;
    if (changed(log, *file)) ++counts.stale;
  }
  return counts;
}

std::pair<std::uint64_t, std::uint64_t> CacheManager::count_stale_files(std::span<const fs::path> discovered) const {
  // The search tool counts on every call: paths are hashed (by their
  // components, as they compare) instead of ordered, and each cached file
  // costs one stat.
  struct PathHash {
    std::size_t operator()(const fs::path& path) const noexcept { return fs::hash_value(path); }
  };
  const std::unordered_set<fs::path, PathHash> found(discovered.begin(), discovered.end());
  std::uint64_t stale = 0, known = 0;
  for (const auto& [path, file] : metadata_.indexed_files) {
    if (!found.contains(path)) continue;
    ++known;
    struct stat info {};
    const int error = ::stat(path.c_str(), &info) != 0 ? errno : 0;
    if (examined(path, error, true) &&
        changed_since_indexed(path, file, static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, nullptr)) {
      ++stale;
    }
  }
  return {stale, found.size() - known};
}

}  // namespace threadseek