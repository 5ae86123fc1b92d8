// Rebuilding the index: built aside and swapped in, or built in place when
// there is nothing worth keeping; and the mark of an index being built.
#include "threadseek/index/index_maintenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/directory/lock.h"
#include "sorbix/directory/managed_directory.h"
#include "sorbix/index/index.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/index/engine_error.h"
#include "threadseek/index/index_update.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/logs/tagging.h"

namespace threadseek {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "threadseek::shared::index";

bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<void> sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno).context(fmt::format("syncing {}", path_display(folder))));
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(os_error(error).context(fmt::format("syncing {}", path_display(folder))));
  return {};
}

Result<void> move_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(
        os_error(errno).context(fmt::format("moving {} to {}", path_display(from), path_display(to))));
  }
  return {};
}

// Indexes `files` into the index `index` of `folder`, whose cache of indexed
// files starts empty and is saved even when there is nothing to index, so
// that the folder never keeps the cache of another index.
Result<void> index_all(const fs::path& folder, ConversationIndex& index, std::vector<fs::path> files) {
  // Never read: whatever cache file is there (damaged, say) belongs to
  // another index.
  CacheManager cache = CacheManager::empty(folder);
  SORBIX_TRY(cache.save());
  SORBIX_ASSIGN_OR_RETURN(auto pending, update_index_leaving_save(cache, index, std::move(files)));
  // The rebuild waits for the merges anyway (its writer goes before the
  // swap): what one failed to write is the rebuild's failure.
  return finish_pass(cache, pending,
                     PassEnd{.writer = std::move(index),
                             .lock = nullptr,
                             .merges_fail_pass = true,
                             .beside_save = nullptr,
                             .saved = nullptr});
}

Result<void> rebuild_in_place(const fs::path& cache_dir, std::vector<fs::path> files) {
  SORBIX_TRY(empty_cache_folder_for_rebuild(cache_dir));
  SORBIX_ASSIGN_OR_RETURN(auto index, ConversationIndex::create(cache_dir));
  return index_all(cache_dir, index, std::move(files));
}

// The files of the committed segments of the index in `folder` that exist
// (a segment lists its delete file even when it has none).
Result<std::vector<fs::path>> committed_segment_files(const fs::path& folder) {
  SORBIX_ASSIGN_OR_RETURN(auto index, from_engine(sorbix::index::Index::open_in_dir(folder)));
  SORBIX_ASSIGN_OR_RETURN(auto metas, from_engine(index.searchable_segment_metas()));
  std::vector<fs::path> files;
  for (const auto& meta : metas) {
    for (fs::path& file : meta.list_files()) {
      if (path_exists(folder / file)) files.push_back(std::move(file));
    }
  }
  return files;
}

// Moves the committed index of `aside` into `cache_dir`, whose index the
// engine can open. Segment files have names of their own (random segment
// ids), so they go in beside the old ones; the rename of meta.json over the
// old one is the switch: a reader reads either meta.json whole and finds
// every file it names. Then the old files are collected under the engine's
// meta lock, which readers hold from reading meta.json until their segments
// are open (their maps stay valid after the files go). `switched` is set
// once the new index is the one in place.
Result<void> swap_in(const fs::path& cache_dir, const fs::path& aside, bool& switched) {
  SORBIX_ASSIGN_OR_RETURN(auto files, committed_segment_files(aside));
  SORBIX_ASSIGN_OR_RETURN(auto live, from_engine(sorbix::index::Index::open_in_dir(cache_dir)));
  // No engine writer may work on the folder while its files change.
  auto writer_lock = live.directory().acquire_lock(sorbix::directory::index_writer_lock());
  if (!writer_lock) {
    return std::unexpected(from_engine_error(sorbix::SorbixError::lock_failure(std::move(writer_lock.error()), std::nullopt)));
  }
  // Recorded first: should the swap stop half-way, the moved files are the
  // engine's and its next collection removes them.
  if (auto recorded = live.directory().register_files(files); !recorded) {
    return std::unexpected(io_error(std::move(recorded.error()))
                               .context(fmt::format("recording the new index files in {}", path_display(cache_dir))));
  }
  for (const fs::path& file : files) {
    if (path_exists(cache_dir / file)) {
      return fail(fmt::format("{} already exists", path_display(cache_dir / file)));
    }
    SORBIX_TRY(move_file(aside / file, cache_dir / file));
  }
  SORBIX_TRY(sync_folder(cache_dir));
  // The old record of offsets goes before the switch: its opstamp may be the
  // new index's too, and it would then send a grown log from an offset of the
  // old index. Journaled in order, the removal is durable with the switch.
  const fs::path offsets = cache_dir / kLogOffsetsFileName;
  if (::unlink(offsets.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_error(errno).context(fmt::format("removing {}", path_display(offsets))));
  }
  SORBIX_TRY(move_file(aside / "meta.json", cache_dir / "meta.json"));
  switched = true;
  SORBIX_TRY(move_file(aside / CacheManager::kFileName, cache_dir / CacheManager::kFileName));
  // The new index's record, after the cache it goes with, so that the first
  // growth of a log after the rebuild is read by its new lines alone. A
  // rebuild that could not write it leaves none: the grown logs are read
  // whole once.
  if (path_exists(aside / kLogOffsetsFileName)) SORBIX_TRY(move_file(aside / kLogOffsetsFileName, offsets));
  SORBIX_TRY(sync_folder(cache_dir));
  mark_index_complete(cache_dir);
  // The new index is in place. The collection removes the old files, then
  // writes the engine's record of its files: a failure there (a disk that
  // fails its syncs) leaves the index whole, and is the rebuild's failure
  // all the same, so that the fault is seen.
  auto living = files;
  auto collected = live.directory().garbage_collect_files([&living] { return living; });
  if (!collected) {
    return std::unexpected(from_engine_error(std::move(collected.error()))
                               .context(fmt::format("removing the files of the old index from {}",
                                                    path_display(cache_dir))));
  }
  // Nothing else of before stays either (files no index names, left by
  // stopped passes), as after a rebuild in place; under the meta lock, so that
  // no reader is opening segments meanwhile. The engine's lock files stay:
  // a new one would not exclude the holders of the old. So does the compiled
  // tag scanner, which holds nothing of the index and costs a compile to
  // make again.
  const std::set<fs::path> keep(living.begin(), living.end());
  auto meta_guard = live.directory().acquire_lock(sorbix::directory::meta_lock());
  if (!meta_guard) {
    LOG_WARN(kTarget, "Files of the old index stay: {}",
             sorbix::SorbixError::lock_failure(std::move(meta_guard.error()), std::nullopt).display());
    return {};
  }
  auto swept = empty_cache_folder(cache_dir, [&](const fs::path& name) {
    const std::string& text = name.native();
    return keep.contains(name) || name == "meta.json" || name == CacheManager::kFileName || text == kLogOffsetsFileName ||
           name == sorbix::ManagedDirectory::kManagedFile || name == kRebuildFolderName || text == kScannerFileName ||
           (text.starts_with(".sorbix-") && text.ends_with(".lock"));
  });
  if (!swept) LOG_WARN(kTarget, "Files of the old index stay: {}", swept.error().chain_text());
  return {};
}

Result<void> rebuild_aside(const fs::path& cache_dir, std::vector<fs::path> files) {
  const fs::path aside = cache_dir / kRebuildFolderName;
  auto built = [&]() -> Result<void> {
    // The writer is dropped before the swap: its threads and merges are
    // done and the folder's meta.json is final.
    SORBIX_ASSIGN_OR_RETURN(auto index, ConversationIndex::create(aside));
    return index_all(aside, index, std::move(files));
  }();
  bool switched = false;
  if (built) built = swap_in(cache_dir, aside, switched);
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (ec) LOG_WARN(kTarget, "Failed to remove {}: {}", path_display(aside), os_error(ec).message());
  if (!built) {
    return std::unexpected(std::move(built.error())
                               .context(switched ? "rebuilding the index (the new index is in place)"
                                                 : "rebuilding the index (the previous index was kept)"));
  }
  return {};
}

}  // namespace

bool committed_index_exists(const fs::path& cache_dir) {
  struct stat info {};
  return ::stat((cache_dir / "meta.json").c_str(), &info) == 0;
}

namespace {

void create_build_marker(const fs::path& cache_dir) {
  const fs::path marker = cache_dir / kIndexBuildingMarkerName;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) {
    LOG_DEBUG(kTarget, "Cannot create {}: {}", path_display(marker), os_error(errno).message());
    return;
  }
  ::close(fd);
}

}  // namespace

void mark_index_incomplete(const fs::path& cache_dir) {
  if (!committed_index_exists(cache_dir)) create_build_marker(cache_dir);
}

void mark_index_complete(const fs::path& cache_dir) {
  const fs::path marker = cache_dir / kIndexBuildingMarkerName;
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    LOG_WARN(kTarget, "Failed to remove {}: {}", path_display(marker), os_error(errno).message());
  }
}

bool index_build_in_progress(const fs::path& cache_dir) { return path_exists(cache_dir / kIndexBuildingMarkerName); }

Result<void> rebuild_conversation_index(const fs::path& cache_dir, std::vector<fs::path> files) {
  remove_abandoned_rebuild(cache_dir);
  // An index the engine cannot open answers nothing: no reason to keep it
  // while the new one is built.
  if (!committed_index_exists(cache_dir) || !sorbix::index::Index::open_in_dir(cache_dir)) {
    SORBIX_TRY(rebuild_in_place(cache_dir, std::move(files)));
  } else {
    SORBIX_TRY(rebuild_aside(cache_dir, std::move(files)));
  }
  // Checked now, while its files are still in memory, so that the first
  // search after the rebuild finds them all recorded instead of reading
  // them all.
  auto checked = [&]() -> Result<void> {
    SORBIX_ASSIGN_OR_RETURN(auto index, from_engine(sorbix::index::Index::open_in_dir(cache_dir)));
    return check_segments(index, cache_dir);
  }();
  if (!checked) {
    return std::unexpected(
        std::move(checked.error()).context(fmt::format("checking the rebuilt index in {}", path_display(cache_dir))));
  }
  return {};
}

void remove_abandoned_rebuild(const fs::path& cache_dir) {
  const fs::path aside = cache_dir / kRebuildFolderName;
  if (!path_exists(aside)) return;
  LOG_INFO(kTarget, "Removing the unfinished rebuild in {}", path_display(aside));
  std::error_code ec;
  fs::remove_all(aside, ec);
  if (ec) LOG_WARN(kTarget, "Failed to remove {}: {}", path_display(aside), os_error(ec).message());
}

Result<void> empty_cache_folder_for_rebuild(const fs::path& cache_dir) {
  if (path_exists(cache_dir)) create_build_marker(cache_dir);
  return empty_cache_folder(cache_dir, [](const fs::path& name) { return name == kIndexBuildingMarkerName; });
}

}  // namespace threadseek
