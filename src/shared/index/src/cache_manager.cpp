#include "threadseek/index/cache_manager.h"

#include "cache_internal.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "sorbix/common/io_error.h"
#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/directory/lock.h"
#include "sorbix/directory/managed_directory.h"
#include "threadseek/base/config.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/logs/listed_folders.h"
#include "threadseek/logs/tagging.h"

namespace threadseek {
namespace fs = std::filesystem;
using namespace index_internal;

namespace {

constexpr std::string_view kTarget = "threadseek::shared::cache";

}  // namespace


CacheManager::CacheManager(fs::path cache_dir, CacheMetadata metadata)
    : cache_dir_(std::move(cache_dir)), metadata_path_(cache_dir_ / kFileName), metadata_(std::move(metadata)) {}

CacheManager CacheManager::empty(fs::path cache_dir) { return CacheManager(std::move(cache_dir), CacheMetadata{}); }

Result<CacheManager> CacheManager::load(fs::path cache_dir) {
  // Every run that reads the index comes here first: a cache folder left
  // open to others by an older version is closed before anything is read.
  // A folder the user named in the settings is the user's: its mode and
  // owner stay as they were (a shared group folder, say); only what the
  // program creates in it is private.
  if (!Config::get().index.cache_dir) make_folder_private(cache_dir);
  const fs::path path = cache_dir / kFileName;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return CacheManager(std::move(cache_dir), CacheMetadata{});
  // Mapped, not copied: the file is replaced in one step, never shortened in
  // place, and copying a megabyte into fresh memory costs more than decoding it.
  std::optional<MappedFile> mapped;
  std::string copied;
  if (auto opened = MappedFile::open(path)) {
    mapped = std::move(*opened);
  } else {
    auto read = read_whole_file(path);
    if (!read) return std::unexpected(std::move(read.error()).context(fmt::format("reading {}", path_display(path))));
    copied = std::move(*read);
  }
  const std::string_view text = mapped ? mapped->text() : std::string_view(copied);
  // What the direct reader accepts is valid UTF-8 throughout (it checks every
  // string, and refuses any other byte above ASCII), so the whole-text check
  // is needed only when it gives up.
  if (auto direct = cache_metadata_from_json_direct(text)) return CacheManager(std::move(cache_dir), std::move(*direct));
  if (!is_valid_utf8(text)) {
    return std::unexpected(
        Error("stream did not contain valid UTF-8").context(fmt::format("reading {}", path_display(path))));
  }
  auto metadata = cache_metadata_from_json(text);
  if (!metadata) {
    return std::unexpected(std::move(metadata.error()).context(fmt::format("parsing {}", path_display(path))));
  }
  return CacheManager(std::move(cache_dir), std::move(*metadata));
}

bool is_cache_damage(const Error& load_error) {
  // The read failures are the system's errors; decoding failures have no
  // typed cause.
  return !load_error.is<sorbix::io::IoError>();
}

Result<void> CacheManager::save() const {
  SORBIX_TRY(create_private_folders(cache_dir_));
  // The contents are synced, never the folder: a crash that loses the
  // rename brings back the previous cache, which names older states of the
  // logs than the index holds, and the next pass indexes those logs again
  // (replacing their documents). A torn file would instead cost a rebuild.
  return replace_file_entry_unsynced(metadata_path_, cache_contents(metadata_));
}

Result<StagedReplacement> CacheManager::stage_save() const {
  SORBIX_TRY(create_private_folders(cache_dir_));
  return StagedReplacement::write(metadata_path_, cache_contents(metadata_));
}

namespace {

// The names of the files the program and its engine make in the cache
// folder. A folder named in the settings is the user's and may hold other
// files too: emptying it removes only these (and the entries below). A new
// record or marker file of the program adds its name here.
std::span<const std::string_view> own_file_names() {
  static const auto names = std::to_array<std::string_view>({
      "meta.json",
      sorbix::ManagedDirectory::kManagedFile,
      sorbix::directory::index_writer_lock().filepath.native(),
      sorbix::directory::meta_lock().filepath.native(),
      ".sorbix-failed-merges",
      CacheManager::kFileName,
      kCheckedSegmentsFileName,
      kListedFoldersFileName,
      kScannerFileName,
      kIndexBuildingMarkerName,
      kLogOffsetsFileName,
  });
  return names;
}

// The folders the program makes there.
constexpr std::string_view kOwnFolderNames[] = {kRebuildFolderName};

// A segment's files: its id, 32 lower-case hex digits, then one of these, or
// ".<opstamp>.del" for its deletes.
constexpr std::string_view kSegmentExtensions[] = {".idx",   ".pos",   ".fast",       ".fieldnorm",
                                                   ".term", ".store", ".store.temp"};

bool all_of_chars(std::string_view text, bool (*accept)(char)) {
  return std::all_of(text.begin(), text.end(), accept);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_letter_or_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_segment_file_name(std::string_view name) {
  constexpr std::size_t kIdLength = 32;
  if (name.size() <= kIdLength || !all_of_chars(name.substr(0, kIdLength), is_lower_hex)) return false;
  const std::string_view rest = name.substr(kIdLength);
  if (std::find(std::begin(kSegmentExtensions), std::end(kSegmentExtensions), rest) != std::end(kSegmentExtensions)) {
    return true;
  }
  constexpr std::string_view kDelete = ".del";
  if (rest.size() <= 1 + kDelete.size() || rest[0] != '.' || !rest.ends_with(kDelete)) return false;
  return all_of_chars(rest.substr(1, rest.size() - 1 - kDelete.size()), is_digit);
}

bool is_own_file_name(std::string_view name) {
  const auto names = own_file_names();
  if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  if (is_segment_file_name(name)) return true;
  // The engine's replacement being written: ".tmp" and six letters or digits.
  constexpr std::string_view kTemporary = ".tmp";
  if (name.size() == kTemporary.size() + 6 && name.starts_with(kTemporary) &&
      all_of_chars(name.substr(kTemporary.size()), is_letter_or_digit)) {
    return true;
  }
  // The program's: "<own file>.<pid>.tmp".
  if (!name.ends_with(kTemporary)) return false;
  const std::string_view stem = name.substr(0, name.size() - kTemporary.size());
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == stem.size() || !all_of_chars(stem.substr(dot + 1), is_digit)) {
    return false;
  }
  return std::find(names.begin(), names.end(), stem.substr(0, dot)) != names.end();
}

}  // namespace

bool is_own_cache_entry(std::string_view name, bool is_folder) {
  if (is_folder) {
    return std::find(std::begin(kOwnFolderNames), std::end(kOwnFolderNames), name) != std::end(kOwnFolderNames);
  }
  return is_own_file_name(name);
}

Result<void> empty_cache_folder(const fs::path& cache_dir) { return empty_cache_folder(cache_dir, {}); }

Result<void> empty_cache_folder(const fs::path& cache_dir, const std::function<bool(const fs::path&)>& keep) {
  std::error_code ec;
  if (!fs::is_directory(cache_dir, ec)) return {};
  std::optional<fs::path> lock_path;
  if (auto configured = lock_file_path(Config::get())) lock_path = *configured;
  const auto lock_identity = lock_path ? file_identity(*lock_path) : std::nullopt;
  std::vector<fs::path> entries;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) return std::unexpected(os_error(ec).context(fmt::format("reading index directory {}", path_display(cache_dir))));
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return std::unexpected(os_error(ec).context(fmt::format("listing index directory {}", path_display(cache_dir))));
  // meta.json first: a reader opening the index meanwhile finds no index
  // rather than one whose files are going.
  std::stable_partition(entries.begin(), entries.end(), [](const fs::path& p) { return p.filename() == "meta.json"; });
  // The default folder is the program's own, made by it: it goes whole. A
  // folder named in the settings may hold the user's files beside ours.
  const bool chosen_folder = Config::get().index.cache_dir.has_value();
  for (const fs::path& entry : entries) {
    if (lock_path && entry == *lock_path) continue;
    if (keep && keep(entry.filename())) continue;
    struct stat info {};
    const bool examined = ::lstat(entry.c_str(), &info) == 0;
    if (examined && lock_identity && lock_identity->same_file(FileIdentity{.dev = info.st_dev, .ino = info.st_ino})) {
      continue;
    }
    if (chosen_folder) {
      // Only a plain file or folder of ours: a link, or an entry that cannot
      // be examined, is left as it is.
      if (!examined || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) continue;
      if (!is_own_cache_entry(entry.filename().native(), S_ISDIR(info.st_mode))) continue;
    }
    fs::remove_all(entry, ec);
    if (ec) return std::unexpected(os_error(ec).context(fmt::format("removing {}", path_display(entry))));
  }
  return {};
}

Result<void> CacheManager::clear() {
  SORBIX_TRY(empty_cache_folder(cache_dir_));
  SORBIX_TRY(create_private_folders(cache_dir_));
  metadata_ = CacheMetadata{};
  SORBIX_TRY(save());
  LOG_INFO(kTarget, "Cache cleared successfully");
  return {};
}

CacheStats CacheManager::stats() const {
  CacheStats stats;
  stats.total_files = metadata_.indexed_files.size();
  stats.total_entries = metadata_.total_entries;
  stats.last_updated = metadata_.last_full_scan;

  std::uint64_t bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator it(cache_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat info {};
    if (::stat(it->path().c_str(), &info) == 0) bytes += static_cast<std::uint64_t>(info.st_size);
  }
  if (ec) bytes = 0;
  stats.cache_size_mb = static_cast<double>(bytes) / 1'048'576.0;

  for (const auto& [key, file] : metadata_.indexed_files) {
    const fs::path parent = fs::path(key).parent_path();
    if (parent.empty()) continue;
    const std::string name = parent.filename().native();
    if (name.empty() || !is_valid_utf8(name)) continue;
    auto found = std::find_if(stats.projects.begin(), stats.projects.end(),
                              [&](const ProjectCacheStats& p) { return p.name == name; });
    if (found == stats.projects.end()) {
      stats.projects.push_back(ProjectCacheStats{name, 1, file.entry_count, file.indexed_at});
    } else {
      found->files += 1;
      found->entries += file.entry_count;
      found->last_updated = std::max(found->last_updated, file.indexed_at);
    }
  }
  std::stable_sort(stats.projects.begin(), stats.projects.end(),
                   [](const ProjectCacheStats& a, const ProjectCacheStats& b) { return a.last_updated > b.last_updated; });
  return stats;
}

sorbix::DateTime indexing_clock_now() {
  // The coarse clock is the one file times are taken from: a write after
  // this reading never gets an earlier second, as it could against the finer
  // clock, which runs up to a tick ahead. Within the coarse clock's second
  // the finer one is kept, so that logs read one after another keep their
  // order (the newest first in the cache's project list).
  struct timespec coarse {}, fine {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
  ::clock_gettime(CLOCK_REALTIME, &fine);
  const struct timespec& now = fine.tv_sec == coarse.tv_sec ? fine : coarse;
  return sorbix::DateTime::from_timestamp_nanos(static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
}

bool unchanged_since_indexed(const FileMetadata& file, std::uint64_t size, sorbix::DateTime modified) {
  // Times are kept in whole seconds: a log written again within the second
  // in which it was read for indexing, to the same size, keeps both. Only a
  // time older than that second proves that the log was not written after.
  return size == file.size && modified == file.modified &&
         modified < file.indexed_at.truncate(sorbix::DateTimePrecision::Seconds);
}

void expect_documents_of(CacheMetadata& metadata, const ParserSettings& settings) {
  if (metadata.document_settings == settings) return;
  // Both are in path order: each insertion goes at the end.
  for (const auto& entry : metadata.indexed_files) {
    metadata.logs_to_read_again.emplace_hint(metadata.logs_to_read_again.end(), entry.first);
  }
  metadata.document_settings = settings;
}

bool documents_made_with(const CacheMetadata& metadata, const ParserSettings& settings) {
  return metadata.document_settings == settings && metadata.logs_to_read_again.empty();
}

}  // namespace threadseek
