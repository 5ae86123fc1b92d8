#include "threadseek/index/index_maintenance.h"

#include "maintenance_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/directory/lock.h"
#include "sorbix/directory/managed_directory.h"
#include "sorbix/index/index.h"
#include "sorbix/index/segment_reader.h"
#include "sorbix/reader/index_reader.h"
#include "sorbix/search/searcher.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/record_file.h"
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

namespace index_internal {
namespace {

std::atomic<AwaitHook> await_hook{nullptr};

}  // namespace

AwaitHook set_await_hook(AwaitHook hook) noexcept { return await_hook.exchange(hook); }

}  // namespace index_internal

namespace {

// What tells one state of the cache folder from the next while another
// process builds or repairs the index in it: its files' identities (none
// for a file that is not there) and the build marker.
struct FolderState {
  std::optional<FileIdentity> meta;
  std::optional<FileIdentity> cache;
  bool marked = false;
  bool operator==(const FolderState&) const = default;
  // No committed index yet, or one still marked as being built.
  bool building() const { return !meta || marked; }
};

FolderState folder_state(const fs::path& cache_dir) {
  return {file_identity(cache_dir / "meta.json"), file_identity(cache_dir / CacheManager::kFileName),
          index_build_in_progress(cache_dir)};
}

enum class Readability { Readable, Repairable, Unreachable };

// Reads the index, its reader and the cache of indexed files as a search
// after a skipped pass reads them, into `kept`. Repairable: what the lock's
// holder mends when it finds it (no index, a damaged or foreign one, a
// damaged cache); unreachable: what no pass mends (permissions, resources),
// left for the search to report.
Readability read_for_search(const fs::path& cache_dir, const StartupOptions& options, StartupHandOver& hand_over) {
  hand_over.index.reset();
  hand_over.reader.reset();
  hand_over.cache.reset();
  const auto failed = [&](bool damaged) {
    return damaged || !committed_index_exists(cache_dir) ? Readability::Repairable : Readability::Unreachable;
  };
  auto index = from_engine(sorbix::index::Index::open_in_dir(cache_dir));
  if (!index) return failed(is_index_damage(index.error()));
  std::optional<sorbix::reader::IndexReader> reader;
  auto valid = ConversationIndex::validate_schema(*index, cache_dir, &reader, options.reload_policy);
  if (!valid) return failed(is_index_damage(valid.error()));
  if (!*valid) return Readability::Repairable;
  auto cache = CacheManager::load(cache_dir);
  if (!cache) return failed(is_cache_damage(cache.error()));
  hand_over.index = std::move(*index);
  hand_over.reader = std::move(reader);
  hand_over.cache = std::move(*cache);
  return Readability::Readable;
}

}  // namespace

Result<IndexLock> await_other_pass(const fs::path& cache_dir, Result<IndexLock> busy, const StartupOptions& options,
                                   StartupHandOver& hand_over, std::chrono::milliseconds timeout) {
  if (busy || !busy.error().is<IndexBusy>()) return busy;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The holder's pass has completed once the index reads whole after a
  // wait; read at once, it may be in the middle of an update.
  bool waited = false;
  std::optional<FolderState> unreadable;  // the state last read and found wanting
  for (;;) {
    const FolderState state = folder_state(cache_dir);
    if (!state.building() && state != unreadable) {
      const Readability found = read_for_search(cache_dir, options, hand_over);
      // What was read is one state of the folder only if nothing changed
      // meanwhile (a repair that began empties it); else it is read again.
      if (found == Readability::Readable && folder_state(cache_dir) == state) {
        hand_over.other_pass = !waited;
        return busy;
      }
      if (found == Readability::Unreachable) break;
      if (found == Readability::Repairable) {
        if (!unreadable) {
          LOG_INFO(kTarget, "Waiting for the index another process is repairing in {}", path_display(cache_dir));
        }
        unreadable = state;
      }
    } else if (!waited && state.building()) {
      LOG_INFO(kTarget, "Waiting for the index another process is creating in {}", path_display(cache_dir));
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    waited = true;
    if (const index_internal::AwaitHook hook = index_internal::await_hook.load(std::memory_order_acquire)) {
      hook({.meta = state.meta.has_value(), .marked = state.marked});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto lock = IndexLock::acquire(LockKind::Exclusive);
    if (lock || !lock.error().is<IndexBusy>()) {
      hand_over.index.reset();
      hand_over.reader.reset();
      hand_over.cache.reset();
      return lock;
    }
  }
  // Past the bound (or on what no pass mends): the caller reads what is
  // there, with what it may lack said.
  hand_over.index.reset();
  hand_over.reader.reset();
  hand_over.cache.reset();
  hand_over.other_pass = true;
  return busy;
}

bool is_index_damage(const sorbix::SorbixError& error) {
  using Kind = sorbix::SorbixErrorKind;
  const auto bad_content = [](const sorbix::io::IoError* io) {
    return io != nullptr && (io->kind() == sorbix::io::ErrorKind::InvalidData ||
                             io->kind() == sorbix::io::ErrorKind::UnexpectedEof);
  };
  switch (error.kind()) {
    case Kind::DataCorruption:
    case Kind::IncompatibleIndex:
    case Kind::DeserializeError: return true;
    case Kind::OpenReadError: {
      const sorbix::OpenReadError& open = *error.open_read_error();
      return open.kind() != sorbix::OpenReadError::Kind::IoError || bad_content(open.io_error());
    }
    case Kind::IoError: return bad_content(error.io_error());
    default: return false;
  }
}

bool is_index_damage(const Error& error) {
  const auto* engine = error.cause<sorbix::SorbixError>();
  return engine != nullptr && is_index_damage(*engine);
}

std::optional<std::string> damaged_index_file(const Error& error) {
  const auto* engine = error.cause<sorbix::SorbixError>();
  if (engine == nullptr || !is_index_damage(*engine)) return std::nullopt;
  // The engine keeps every file of an index in the one folder, which the
  // notice names already: the file's own name says which one.
  if (const sorbix::DataCorruption* corruption = engine->data_corruption(); corruption && corruption->filepath()) {
    return fmt::format("{} is damaged", path_display(corruption->filepath()->filename()));
  }
  if (const sorbix::OpenReadError* open = engine->open_read_error(); open && !open->path().empty()) {
    const bool missing = open->kind() == sorbix::OpenReadError::Kind::FileDoesNotExist;
    return fmt::format("{} is {}", path_display(open->path().filename()), missing ? "missing" : "damaged");
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kRecordHeader = "threadseek checked segments 2\n";

std::mutex checked_files_mutex;
// Per cache folder, the segment files that passed, by name, with their
// identity when they did.
std::map<fs::path, std::map<std::string, FileIdentity, std::less<>>> checked_files;
// The cache folders whose record of checked segments was read in this process.
std::set<fs::path> records_read;

}  // namespace

std::string encode_checked_segments(const std::vector<CheckedSegmentFile>& files) {
  std::string text(kRecordHeader);
  auto to = std::back_inserter(text);
  for (const CheckedSegmentFile& file : files) {
    const FileIdentity& id = file.identity;
    fmt::format_to(to, "file {} {} {} {}.{} {}.{} {}:", id.dev, id.ino, id.size, id.mtime.tv_sec, id.mtime.tv_nsec,
                   id.ctime.tv_sec, id.ctime.tv_nsec, file.name.size());
    text += file.name;
    text += '\n';
  }
  seal_record(text, files.size());
  return text;
}

std::optional<std::vector<CheckedSegmentFile>> decode_checked_segments(std::string_view text) {
  RecordReader in(text);
  if (!in.word(kRecordHeader)) return std::nullopt;
  std::vector<CheckedSegmentFile> files;
  while (in.word("file ")) {
    CheckedSegmentFile file;
    FileIdentity& id = file.identity;
    if (!in.number(id.dev, ' ') || !in.number(id.ino, ' ') || !in.number(id.size, ' ') || !in.time(id.mtime, ' ') ||
        !in.time(id.ctime, ' ') || !in.bytes(file.name)) {
      return std::nullopt;
    }
    // In byte order of the names, each once.
    if (!files.empty() && !(files.back().name < file.name)) return std::nullopt;
    files.push_back(std::move(file));
  }
  if (!record_sealed(text, in.at(), files.size())) return std::nullopt;
  return files;
}

namespace {

// Takes in the record of `folder` once per process; a record that is missing,
// damaged or not this program's adds nothing, so every file is checked.
void read_checked_segments_record(const fs::path& folder) {
  {
    const std::lock_guard guard(checked_files_mutex);
    if (!records_read.insert(folder).second) return;
  }
  auto text = read_whole_file(folder / kCheckedSegmentsFileName);
  if (!text) return;
  auto files = decode_checked_segments(*text);
  if (!files) {
    LOG_DEBUG(kTarget, "Ignoring the damaged {}", path_display(folder / kCheckedSegmentsFileName));
    return;
  }
  const std::lock_guard guard(checked_files_mutex);
  auto& known = checked_files[folder];
  for (CheckedSegmentFile& file : *files) known.insert_or_assign(std::move(file.name), file.identity);
}

// Whether the file `name` of `folder`, whose identity is `identity` now,
// passed a check as it is.
bool passed_before(const fs::path& folder, const std::string& name, const FileIdentity& identity) {
  const std::lock_guard guard(checked_files_mutex);
  const auto in_folder = checked_files.find(folder);
  if (in_folder == checked_files.end()) return false;
  const auto file = in_folder->second.find(name);
  return file != in_folder->second.end() && file->second == identity;
}

// Whether `name` is one of the files an open of a field's postings reads:
// its postings, positions and terms.
bool read_by_postings(const sorbix::index::SegmentReader& segment, const fs::path& name) {
  using sorbix::index::SegmentComponent;
  for (SegmentComponent component : {SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::Terms}) {
    if (name == sorbix::index::segment_file_name(segment.segment_id(), component, std::nullopt)) return true;
  }
  return false;
}

// `trusted`: whether the record of earlier checks may spare a file.
Result<void> check_segments_with(const sorbix::search::Searcher& searcher, const fs::path& folder, bool trusted) {
  if (trusted) read_checked_segments_record(folder);
  const sorbix::ManagedDirectory& directory = searcher.index().directory();
  const sorbix::schema::Schema& schema = searcher.schema();
  // The files of every segment of the searcher, all checked.
  std::map<std::string, FileIdentity, std::less<>> passed;
  bool complete = true;  // every file has an identity
  bool news = false;     // one of them was not in the record
  for (const auto& segment : searcher.segment_readers()) {
    std::vector<CheckedSegmentFile> checked;  // the files of this segment checked now
    bool fresh = false;                       // one of them was checked now
    bool postings = false;                    // one of those a field's postings open reads
    for (const fs::path& name : segment.files()) {
      const std::optional<FileIdentity> identity = file_identity(folder / name);
      if (identity && trusted && passed_before(folder, name.native(), *identity)) {
        passed.emplace(name.native(), *identity);
        continue;
      }
      // Read whole and compared with its footer: a damaged byte anywhere is
      // found now, not shown by a search that reads it (a stored text with
      // a changed letter) or met by one that fails.
      if (auto body = directory.open_read_checked(name); !body) {
        return std::unexpected(from_engine_error(sorbix::SorbixError::open_read(std::move(body.error()))));
      }
      LOG_DEBUG(kTarget, "Checked {}", path_display(folder / name));
      fresh = true;
      postings = postings || read_by_postings(segment, name);
      if (identity) {
        checked.push_back(CheckedSegmentFile{name.native(), *identity});
      } else {
        complete = false;
      }
    }
    if (!fresh) continue;
    // A segment opens the postings, terms and positions of a field at the
    // first search of that field (and keeps them): opened here for every
    // indexed field, so that what a search would meet is met now.
    if (postings) {
      for (std::size_t id = 0; id < schema.num_fields(); ++id) {
        const sorbix::schema::Field field(static_cast<std::uint32_t>(id));
        if (!schema.get_field_entry(field).is_indexed()) continue;
        SORBIX_TRY_DISCARD(from_engine(segment.inverted_index(field)));
      }
    }
    // Known only once the whole segment passed.
    {
      const std::lock_guard guard(checked_files_mutex);
      auto& known = checked_files[folder];
      for (const CheckedSegmentFile& file : checked) known.insert_or_assign(file.name, file.identity);
    }
    news = news || !checked.empty();
    for (CheckedSegmentFile& file : checked) passed.emplace(std::move(file.name), file.identity);
  }
  // What this process keeps follows the index too: a long-running server
  // commits a segment per reindex, and the files of segments merged away
  // would otherwise pile up for its whole life.
  if (complete) {
    const std::lock_guard guard(checked_files_mutex);
    checked_files[folder] = passed;
  }
  // Recorded for the next processes: only the files of this index, so the
  // record never names more than the index has. A record that cannot be
  // written (a read-only folder) only costs them the check.
  if (news && complete) {
    std::vector<CheckedSegmentFile> files;
    files.reserve(passed.size());
    for (auto& [name, identity] : passed) files.push_back(CheckedSegmentFile{name, identity});
    if (auto written = replace_record_file(folder / kCheckedSegmentsFileName, encode_checked_segments(files));
        !written) {
      LOG_DEBUG(kTarget, "Cannot record the checked segments in {}: {}", path_display(folder),
                written.error().message());
    }
  }
  return {};
}

}  // namespace

Result<void> check_segments(const sorbix::search::Searcher& searcher, const fs::path& folder) {
  return check_segments_with(searcher, folder, true);
}

void forget_checked_segments() noexcept {
  const std::lock_guard guard(checked_files_mutex);
  checked_files.clear();
  records_read.clear();
}

void forget_checked_segments(const fs::path& folder) noexcept {
  forget_checked_segments();
  ::unlink((folder / kCheckedSegmentsFileName).c_str());
}

bool index_moved_on(const sorbix::search::Searcher& searcher, const fs::path& folder) {
  auto now = sorbix::index::Index::open_in_dir(folder);
  if (!now) return false;
  auto metas = now->searchable_segment_metas();
  if (!metas) return false;
  std::set<fs::path> named;
  for (const auto& meta : *metas) {
    for (fs::path& file : meta.list_files()) named.insert(std::move(file));
  }
  for (const auto& segment : searcher.segment_readers()) {
    for (const fs::path& file : segment.files()) {
      if (!named.contains(file)) return true;
    }
  }
  return false;
}

Result<void> check_segments(const sorbix::index::Index& index, const fs::path& folder) {
  SORBIX_ASSIGN_OR_RETURN(
      auto reader, from_engine(index.reader_builder().reload_policy(sorbix::reader::ReloadPolicy::Manual).build()));
  return check_segments(reader.searcher(), folder);
}

Result<void> check_index_readable(const fs::path& cache_dir) {
  SORBIX_ASSIGN_OR_RETURN(auto index, from_engine(sorbix::index::Index::open_in_dir(cache_dir)));
  SORBIX_ASSIGN_OR_RETURN(
      auto reader, from_engine(index.reader_builder().reload_policy(sorbix::reader::ReloadPolicy::Manual).build()));
  return check_segments_with(reader.searcher(), cache_dir, false);
}

Error with_index_fix(const fs::path& cache_dir, Error error) {
  if (!committed_index_exists(cache_dir)) {
    return std::move(error).context(
        fmt::format("no index in {} yet: run `threadseek index rebuild` to build it", path_display(cache_dir)));
  }
  if (is_index_damage(error)) {
    return std::move(error).context(
        fmt::format("the index in {} is damaged: run `threadseek index rebuild`", path_display(cache_dir)));
  }
  return error;
}

}  // namespace threadseek
