#include "threadseek/index/index_update.h"

#include <malloc.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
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
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/processors.h"
#include "sorbix/common/try.h"
#include "threadseek/base/config.h"
#include "threadseek/base/dates.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"
#include "threadseek/index/engine_error.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/lock.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/log_reader.h"
#include "threadseek/logs/tagging.h"

namespace threadseek {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCacheTarget = "threadseek::shared::cache";
constexpr std::string_view kUtilsTarget = "threadseek::shared::utils";

sorbix::DateTime now_utc() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return sorbix::DateTime::from_timestamp_nanos(nanos);
}

// A time in milliseconds from the environment variable `name`, else
// `fallback`.
std::chrono::milliseconds env_milliseconds(const char* name, std::chrono::milliseconds fallback) {
  if (const char* text = std::getenv(name)) {
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(text, text + std::strlen(text), ms);
    if (ec == std::errc() && *end == '\0') return std::chrono::milliseconds(ms);
  }
  return fallback;
}

// How often a long pass commits what it has indexed so far, so that a pass
// that is killed resumes from there. THREADSEEK_COMMIT_INTERVAL_MS replaces
// it (tests and measurements); 0 commits after every file.
std::chrono::milliseconds commit_interval() {
  return env_milliseconds("THREADSEEK_COMMIT_INTERVAL_MS", std::chrono::seconds(5));
}

// How long a start waits for another process's first build or repair, 10 s;
// THREADSEEK_FIRST_BUILD_WAIT_MS replaces it (tests on slow machines).
std::chrono::milliseconds first_build_wait() {
  return env_milliseconds("THREADSEEK_FIRST_BUILD_WAIT_MS", std::chrono::seconds(10));
}

// What the passes of this process repaired or left out, until taken. Skipped
// logs are named up to a bound and counted past it, so that a folder of
// unreadable logs gives a few lines, not one a log.
constexpr std::size_t kNamedSkips = 10;
std::mutex notices_mutex;
std::vector<std::string> notices;
std::size_t named_skips = 0, unnamed_skips = 0;
// Each log left out, with its state then (when it could be examined) and the
// notice that said so: a pass that leaves it out again, unchanged and for
// the same cause, says nothing new.
struct LeftOutRecord {
  std::optional<LeftOutLog> state;
  std::string notice;
};
std::unordered_map<std::string, LeftOutRecord> left_out;

void add_notice(std::string text) {
  const std::lock_guard guard(notices_mutex);
  notices.push_back(std::move(text));
}

// What a log left out was when it was looked at: none when it could not be
// examined.
std::optional<LeftOutLog> examined_state(const struct stat* info) {
  if (info == nullptr) return std::nullopt;
  return LeftOutLog{.size = static_cast<std::uint64_t>(info->st_size), .modified_seconds = info->st_mtim.tv_sec};
}

// A log left out of the index: its warning logged, its notice kept unless
// it was said already for the log as it is.
void skip_log(const std::string& path, std::optional<LeftOutLog> state, std::string_view log_text,
              std::string notice) {
  LOG_WARN(kCacheTarget, "{}", log_text);
  const std::lock_guard guard(notices_mutex);
  auto [record, added] = left_out.try_emplace(path);
  if (!added && record->second.state == state && record->second.notice == notice) return;
  record->second = LeftOutRecord{.state = state, .notice = notice};
  if (named_skips == kNamedSkips) {
    ++unnamed_skips;
    return;
  }
  ++named_skips;
  notices.push_back(std::move(notice));
}

std::string unreadable_log(const fs::path& path, std::string_view cause) {
  return fmt::format("{} could not be read and is left out of the index: {}", path_display(path), cause);
}

// A log that only grew since it was indexed, as its record and its cache
// entry tell: its lines past `offset.offset` are read alone, once its file
// and the bytes before that offset prove to be the ones indexed.
struct AppendFrom {
  LogOffset offset;
  FileMetadata entry;
  // The log has the size it had (its time says it may have been written
  // again since): all of its bytes are read and checked, none parsed when
  // they are the ones indexed.
  bool same_size = false;
};

// One log read and parsed for indexing: whole, or from where its record says
// (`appended`), and where its complete lines end now.
struct ReadLog {
  ParsedFile parsed;
  bool appended = false;
  LogOffset offset;  // its file, offset, lines, tail and checksum
};

// What index_file_job does, reading the log once through one descriptor (so
// that its identity is that of the bytes read) and, given `from`, only its
// lines past the offset when its file and the window before it are the same.
std::optional<ReadLog> read_log_job(bool full_tool_output, const fs::path& path, const AppendFrom* from) {
  LOG_INFO(kCacheTarget, "Processing: {}", path_display(path));
  ReadLog out;
  ParsedFile& parsed = out.parsed;
  parsed.path = path;
  parsed.agent_id = agent_id_from_path(path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const std::string cause = os_error(errno).message();
    skip_log(path.native(), std::nullopt, fmt::format("Skipping {}: {}", path_display(path), cause),
             unreadable_log(path, cause));
    return std::nullopt;
  }
  parsed.size = static_cast<std::uint64_t>(info.st_size);
  auto modified = file_modified_time(path);
  if (!modified) {
    const std::string cause = modified.error().chain_text();
    skip_log(path.native(), examined_state(&info), fmt::format("Skipping {}: {}", path_display(path), cause),
             unreadable_log(path, cause));
    return std::nullopt;
  }
  parsed.modified = *modified;
  auto failed = [&](const Error& error) {
    skip_log(path.native(), examined_state(&info),
             fmt::format("Failed to parse {}: {}", path_display(path), error.message()),
             unreadable_log(path, error.chain_text()));
  };
  const bool whole_check = from != nullptr && from->same_size;
  const std::uint64_t window = from == nullptr ? 0
                               : whole_check   ? from->offset.offset
                                               : std::min(from->offset.offset, kLogOffsetWindow);
  auto bytes = read_log_bytes(path, from != nullptr ? from->offset.offset - window : 0);
  if (!bytes) {
    failed(bytes.error());
    return std::nullopt;
  }
  const Config& config = Config::get();
  std::string_view text = bytes->bytes;
  std::uint64_t text_begin = bytes->begin;
  LogLinesStart start;
  const bool same_file = from != nullptr && bytes->device == from->offset.device &&
                         bytes->inode == from->offset.inode && text.size() >= window;
  out.appended = same_file && (whole_check ? text.size() == window && record_checksum(text) == from->offset.prefix_checksum
                                           : log_window_checksum(text.substr(0, window)) == from->offset.checksum);
  if (out.appended) {
    text.remove_prefix(window);
    text_begin += window;
    start = {.lines = from->offset.lines, .records = from->entry.entry_count};
  } else {
    if (from != nullptr && !whole_check) {
      // Another file, or other bytes before the offset: the whole log again.
      bytes = read_log_bytes(path, 0);
      if (!bytes) {
        failed(bytes.error());
        return std::nullopt;
      }
      text = bytes->bytes;
      text_begin = 0;
    }
    if (text.starts_with("\xEF\xBB\xBF")) {
      text.remove_prefix(3);
      text_begin = 3;
    }
  }
  LogLinesEnd end;
  parsed.messages = parse_conversation_lines(full_tool_output, text, path, config, start, &end);
  out.offset.device = bytes->device;
  out.offset.inode = bytes->inode;
  out.offset.offset = text_begin + end.complete_bytes;
  out.offset.lines = end.lines;
  out.offset.tail_kept = end.tail_kept;
  // The window before the new offset lies within the bytes read: it starts
  // no earlier than the window before the old one.
  const std::uint64_t window_begin = out.offset.offset - std::min(out.offset.offset, kLogOffsetWindow);
  out.offset.checksum = log_window_checksum(std::string_view(bytes->bytes).substr(
      window_begin - bytes->begin, out.offset.offset - window_begin));
  // Carried on over the new lines, or over all the bytes of a whole read
  // (which starts at the file's start).
  out.offset.prefix_checksum =
      out.appended ? record_checksum(std::string_view(bytes->bytes)
                                         .substr(from->offset.offset - bytes->begin,
                                                 out.offset.offset - from->offset.offset),
                                     from->offset.prefix_checksum)
                   : record_checksum(std::string_view(bytes->bytes).substr(0, out.offset.offset));
  return out;
}

// One queued log, parsed and turned into documents on a parse thread.
struct PreparedFile {
  ParsedFile parsed;  // without its messages once the documents are built
  std::uint64_t count = 0;
  std::map<std::string, std::uint64_t> conversation_counts;
  std::string source;
  std::vector<sorbix::schema::Document> documents;
  std::size_t index_bytes = 0;
  // Only the lines past the offset of `base` were read: the documents add
  // to those of the log in the index, its counts to those of `base`.
  bool appended = false;
  std::optional<FileMetadata> base;
  LogOffset offset;
};

std::optional<PreparedFile> prepare_file(const IndexFields& fields, const fs::path& path,
                                         const AppendFrom* from = nullptr) {
  auto read = read_log_job(false, path, from);
  if (!read) return std::nullopt;
  ParsedFile* parsed = &read->parsed;
  PreparedFile out;
  out.appended = read->appended;
  if (out.appended) out.base = from->entry;
  out.offset = read->offset;
  out.count = parsed->messages.size();
  if (out.count > 0) {
    out.source = lossy_utf8(parsed->path.native());
    if (!parsed->agent_id) {
      for (const ConversationMessage& message : parsed->messages) {
        if (message.message_type == MessageType::User || message.message_type == MessageType::Assistant) {
          ++out.conversation_counts[message.session_id];
        }
      }
    }
    out.documents.reserve(parsed->messages.size());
    for (ConversationMessage& message : parsed->messages) {
      out.documents.push_back(message_document(fields, std::move(message), out.source));
      out.index_bytes += out.documents.back().heap_bytes();
    }
  }
  // Assigning {} would keep the buffer (the initializer-list assignment
  // only destroys the elements): the emptied messages, some hundreds of
  // bytes each, would then stay with the prepared file until its run is
  // committed, a share of every log indexed so far.
  std::vector<ConversationMessage>().swap(parsed->messages);
  out.parsed = std::move(*parsed);
  return out;
}

// Parses and prepares the queue on a few threads, ahead of the caller, who
// takes the files in queue order (the index gets the same documents in the
// same order whatever the timing). The threads stay at most a window of
// files and of document bytes (Document::heap_bytes; a file being parsed
// counts twice its size until its documents are built) ahead of the caller,
// so a large pass never holds all its logs in memory.
class PreparePipeline {
 public:
  PreparePipeline(const IndexFields& fields, const std::vector<fs::path>& queue, const std::vector<std::uint64_t>& sizes,
                  const std::vector<std::optional<AppendFrom>>& appends)
      : fields_(fields), queue_(queue), sizes_(sizes), appends_(appends), slots_(queue.size()) {
    // One log (a session that grew) is parsed by the caller, who would only
    // wait for a thread started for it.
    if (queue.size() == 1) return;
    const std::size_t threads =
        std::max<std::size_t>(1, std::min<std::size_t>({queue.size(), sorbix::available_processors(), 8}));
    window_files_ = 8 * threads;
    for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
  }
  PreparePipeline(const PreparePipeline&) = delete;
  PreparePipeline& operator=(const PreparePipeline&) = delete;
  ~PreparePipeline() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    threads_.clear();  // joins
  }

  // The k-th file of the queue, once prepared (nothing when its job yielded
  // nothing). Called with k = 0, 1, 2, ... in order.
  std::optional<PreparedFile> take(std::size_t k) {
    if (threads_.empty()) return prepare(k);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slots_[k].ready; });
    std::optional<PreparedFile> out = std::move(slots_[k].file);
    bytes_ahead_ -= std::min(bytes_ahead_, slots_[k].bytes);
    slots_[k] = Slot{};
    consumed_ = k + 1;
    lock.unlock();
    changed_.notify_all();
    return out;
  }

 private:
  struct Slot {
    bool ready = false;
    std::optional<PreparedFile> file;
    std::uint64_t bytes = 0;  // counted in bytes_ahead_
  };

  static constexpr std::uint64_t kWindowBytes = 64ULL << 20;

  void run() {
    for (;;) {
      std::size_t k = 0;
      {
        std::unique_lock lock(mutex_);
        // The next file the caller waits for is always taken; beyond it the
        // window holds the threads back.
        changed_.wait(lock, [&] {
          return stopping_ || next_ >= queue_.size() ||
                 next_ == consumed_ || (next_ < consumed_ + window_files_ && bytes_ahead_ < kWindowBytes);
        });
        if (stopping_ || next_ >= queue_.size()) return;
        k = next_++;
        slots_[k].bytes = 2 * sizes_[k];
        bytes_ahead_ += slots_[k].bytes;
      }
      std::optional<PreparedFile> file = prepare(k);
      {
        std::lock_guard lock(mutex_);
        const std::uint64_t held = file ? file->index_bytes : 0;
        bytes_ahead_ = bytes_ahead_ - std::min(bytes_ahead_, slots_[k].bytes) + held;
        slots_[k].bytes = held;
        slots_[k].file = std::move(file);
        slots_[k].ready = true;
      }
      changed_.notify_all();
    }
  }

  std::optional<PreparedFile> prepare(std::size_t k) {
    return prepare_file(fields_, queue_[k], appends_[k] ? &*appends_[k] : nullptr);
  }

  const IndexFields fields_;
  const std::vector<fs::path>& queue_;
  const std::vector<std::uint64_t>& sizes_;
  const std::vector<std::optional<AppendFrom>>& appends_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;
  std::size_t consumed_ = 0;
  std::uint64_t bytes_ahead_ = 0;
  std::size_t window_files_ = 8;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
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
  LogRun(const IndexFields& fields, std::span<const fs::path> paths)
      : fields_(fields), paths_(paths.begin(), paths.end()), prepared_(paths.size()) {}

  bool next(std::vector<sorbix::schema::Document>& out) override {
    if (next_ == paths_.size()) return false;
    std::optional<PreparedFile> file = prepare_file(fields_, paths_[next_]);
    if (file) {
      out = std::move(file->documents);
      std::vector<sorbix::schema::Document>().swap(file->documents);
    }
    prepared_[next_++] = std::move(file);
    return true;
  }

  std::size_t size() const noexcept { return paths_.size(); }
  // The i-th log of the run: nothing when its job yielded nothing or the
  // run was not indexed.
  std::optional<PreparedFile>& prepared(std::size_t i) noexcept { return prepared_[i]; }

 private:
  const IndexFields fields_;
  const std::vector<fs::path> paths_;
  std::vector<std::optional<PreparedFile>> prepared_;
  std::size_t next_ = 0;
};

// Totals and per-session counts from the entries of the cache. The counts
// they replace go to `previous` when given (true then when they were
// replaced).
bool recompute_totals(CacheMetadata& metadata, std::map<std::string, std::uint64_t>* previous = nullptr) {
  std::uint64_t total = 0;
  bool all_backfilled = true;
  for (const auto& [path, file] : metadata.indexed_files) {
    total += file.entry_count;
    all_backfilled = all_backfilled && file.counts_backfilled;
  }
  metadata.total_entries = total;
  if (all_backfilled) {
    if (previous != nullptr) previous->swap(metadata.session_counts);
    metadata.session_counts.clear();
    for (const auto& [path, file] : metadata.indexed_files) {
      for (const auto& [session, n] : file.conversation_counts) metadata.session_counts[session] += n;
    }
  }
  return all_backfilled;
}

// Finds the cache entries of a walk's logs, asked in walk order. A walk
// lists the logs name by name in byte order, which is the order the cache
// keeps its paths in, so a log's entry is mostly the one after the entry of
// the log before it: one comparison of bytes instead of a search down the
// tree (whose comparisons walk the long shared beginning of every path). A
// path whose entry is elsewhere, or that the map takes as equal without the
// same bytes (a doubled "/"), is searched for as before.
class WalkOrderLookup {
 public:
  using Files = std::map<std::string, FileMetadata, PathTextLess>;

  explicit WalkOrderLookup(Files& files) : files_(files), next_(files.begin()) {}

  Files::iterator find(const std::string& path) {
    Files::iterator entry = next_;
    if (entry == files_.end() || entry->first != path) {
      entry = files_.lower_bound(path);
      if (entry != files_.end() && files_.key_comp()(path, entry->first)) {
        next_ = entry;  // where the next log's entry is likely to be
        return files_.end();
      }
    }
    if (entry != files_.end()) next_ = std::next(entry);
    return entry;
  }

  // Removes the entry of `path`, if any; true when there was one.
  bool erase(const std::string& path) {
    const Files::iterator entry = find(path);
    if (entry == files_.end()) return false;
    next_ = files_.erase(entry);
    return true;
  }

 private:
  Files& files_;
  Files::iterator next_;
};

// The metadata of a discovered log: what its discovery read when given
// (`known`), else read now. The errno of reading it, 0 when it was read.
int metadata_of(const std::string& path, const DiscoveredLog* known, struct stat& info) {
  if (known == nullptr) return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
  if (known->stat_error != 0) return known->stat_error;
  info.st_size = static_cast<off_t>(known->size);
  info.st_mtim = known->modified;
  return 0;
}

}  // namespace

void PendingSave::set_totals(CacheManager& cache) const {
  if (totals_set) return;
  CacheMetadata& metadata = cache.metadata();
  recompute_totals(metadata);
  metadata.last_full_scan = now_utc();
}

Result<void> PendingSave::finish(CacheManager& cache) const {
  set_totals(cache);
  return save(cache);
}

Result<void> PendingSave::save(const CacheManager& cache) const {
  if (staged) {
    SORBIX_TRY(staged->put_in_place());
  } else {
    SORBIX_TRY(cache.save());
  }
  // After the cache it goes with: a record that names a newer cache entry
  // than the file holds is never used. Not synced (checksummed): lost or
  // torn, it only sends the grown logs the whole way once.
  if (offsets) {
    if (auto written = replace_record_file(offsets->file, offsets->text); !written) {
      LOG_DEBUG(kCacheTarget, "Cannot record the offsets of the indexed logs in {}: {}", path_display(offsets->file),
                written.error().chain_text());
      ::unlink(offsets->file.c_str());
    }
  }
  if (files_processed > 0) {
    LOG_INFO(kCacheTarget, "Incremental indexing complete: {} files processed, {} entries added", files_processed,
             entries_added);
  } else {
    LOG_INFO(kCacheTarget, "No files needed indexing");
  }
  return {};
}

std::optional<ParsedFile> index_file_job(bool full_tool_output, const fs::path& path) {
  auto read = read_log_job(full_tool_output, path, nullptr);
  if (!read) return std::nullopt;
  return std::move(read->parsed);
}

namespace {

// Runs a function on a thread of its own, or on the caller's thread at the
// first join when no thread can be had; joined at the latest when it goes.
class BackgroundTask {
 public:
  [[nodiscard]] explicit BackgroundTask(std::function<void()> work) : work_(std::move(work)) {
    try {
      thread_ = std::thread(work_);
    } catch (const std::system_error&) {
      // Done by join() instead.
    }
  }
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  ~BackgroundTask() { join(); }

  void join() {
    if (done_) return;
    done_ = true;
    if (thread_.joinable()) {
      thread_.join();
    } else {
      work_();
    }
  }

 private:
  std::function<void()> work_;
  std::thread thread_;
  bool done_ = false;
};

// The indexing times of a pass's cache entries. Each is the clock read
// before the pass examined any log, so that a log written after it was read
// never has a time older than the second of its entry (the entry is then
// not trusted, and the log read again); entries recorded one after another
// follow it by a nanosecond each, within its second, so that the cache's
// project list (newest first) keeps the order in which the pass recorded
// them.
class IndexingStamps {
 public:
  sorbix::DateTime take() {
    constexpr std::int64_t kSecond = 1'000'000'000;
    const std::int64_t start = start_.into_timestamp_nanos();
    const std::int64_t last_of_second = start - start % kSecond + kSecond - 1;
    return sorbix::DateTime::from_timestamp_nanos(std::min(start + taken_++, last_of_second));
  }

 private:
  sorbix::DateTime start_ = indexing_clock_now();
  std::int64_t taken_ = 0;
};

// The cache entry of a log indexed now: as a whole reindex of the bytes read
// would make it (an appended log's counts are those before and those of its
// new lines).
FileMetadata indexed_file_entry(const PreparedFile& prepared, IndexingStamps& stamps) {
  FileMetadata file;
  file.size = prepared.parsed.size;
  file.modified = prepared.parsed.modified;
  file.indexed_at = stamps.take();
  file.entry_count = prepared.count;
  file.conversation_counts = prepared.conversation_counts;
  if (prepared.base) {
    file.entry_count += prepared.base->entry_count;
    for (const auto& [session, n] : prepared.base->conversation_counts) file.conversation_counts[session] += n;
  }
  file.counts_backfilled = true;
  return file;
}

// The record of how far each log was read, as a pass changes it: what the
// record said at the start of the pass when that still holds (same commit,
// same parser settings), each log indexed by the pass set anew.
class OffsetsUpdate {
 public:
  // The record of the cache folder, when it goes with the index's last
  // commit and the settings of this process; else an empty one.
  static Result<OffsetsUpdate> load(const CacheManager& cache, ConversationIndex& index) {
    OffsetsUpdate out;
    out.file_ = cache.cache_dir() / kLogOffsetsFileName;
    out.offsets_.settings = ParserSettings::of(Config::get());
    if (index.is_new()) return out;
    std::optional<LogOffsets> record = LogOffsets::load(out.file_);
    if (!record || record->settings != out.offsets_.settings) return out;
    SORBIX_ASSIGN_OR_RETURN(const std::uint64_t committed, index.committed_opstamp());
    if (record->opstamp == committed) out.offsets_ = std::move(*record);
    return out;
  }

  // Where a queued log of `size` bytes can be read on from: it has a
  // record that goes with its cache entry, it grew past that entry's size,
  // and its last line was complete (a last line that gave a document could
  // still change).
  std::optional<AppendFrom> append_from(const std::string& path, const FileMetadata* entry, std::uint64_t size) const {
    if (entry == nullptr || size < entry->size) return std::nullopt;
    const auto found = offsets_.logs.find(path);
    if (found == offsets_.logs.end() || !found->second.matches(*entry) || found->second.tail_kept ||
        found->second.offset == 0 || found->second.offset > entry->size) {
      return std::nullopt;
    }
    // A log of the size it had is queued when its time does not prove it
    // unchanged: its bytes, all indexed, are checked against the record.
    if (size == entry->size && found->second.offset != size) return std::nullopt;
    return AppendFrom{.offset = found->second, .entry = *entry, .same_size = size == entry->size};
  }

  // A log indexed by the pass, with its new cache entry. A log whose whole
  // read gave no message keeps the documents it had in the index (if any),
  // which its bytes no longer tell: it gets no record, so its next growth
  // is read whole.
  void indexed(const std::string& path, const PreparedFile& prepared, const FileMetadata& entry) {
    if (!prepared.appended && prepared.count == 0) {
      offsets_.logs.erase(path);
      return;
    }
    LogOffset log = prepared.offset;
    log.size = entry.size;
    log.modified = entry.modified.into_timestamp_secs();
    log.entry_count = entry.entry_count;
    offsets_.logs.insert_or_assign(path, log);
  }

  // The record to write once `metadata` is saved, tied to the commit just
  // made: only logs the cache still holds.
  Result<std::shared_ptr<const PendingOffsets>> finish(const CacheMetadata& metadata, ConversationIndex& index) {
    SORBIX_ASSIGN_OR_RETURN(offsets_.opstamp, index.committed_opstamp());
    std::erase_if(offsets_.logs, [&](const auto& log) { return !metadata.indexed_files.contains(log.first); });
    return std::make_shared<const PendingOffsets>(PendingOffsets{.file = file_, .text = offsets_.encode()});
  }

 private:
  fs::path file_;
  LogOffsets offsets_;
};

// The end of a pass that queued logs: the totals, then the save of the cache
// (and of the record of offsets, when given) and the line that says what the
// pass did. With `deferred` all of it is left to the caller (PendingSave).
Result<void> finish_pass(CacheManager& cache, std::uint64_t files_processed, std::uint64_t entries_added,
                         std::optional<PendingSave>* deferred = nullptr,
                         std::shared_ptr<const PendingOffsets> offsets = nullptr) {
  const PendingSave pending{.files_processed = files_processed,
                            .entries_added = entries_added,
                            .totals_set = false,
                            .staged = nullptr,
                            .offsets = std::move(offsets)};
  if (deferred != nullptr) {
    deferred->emplace(pending);
    return {};
  }
  return pending.finish(cache);
}

// The queue of a new index, which holds nothing to delete: cut into runs of
// neighbouring logs by their bytes (known before any is read), each run made
// into documents and indexed by one worker (LogRun). The runs, and so the
// segments, depend only on the logs, not on timing; the interval commits
// fall between runs.
Result<void> index_new_logs(CacheManager& cache, ConversationIndex& index, const std::vector<fs::path>& queue,
                            const std::vector<std::uint64_t>& sizes) {
  CacheMetadata& metadata = cache.metadata();
  SORBIX_ASSIGN_OR_RETURN(const std::uint64_t target, index.run_log_bytes());
  IndexingStamps stamps;
  SORBIX_ASSIGN_OR_RETURN(OffsetsUpdate offsets, OffsetsUpdate::load(cache, index));
  std::uint64_t files_processed = 0, entries_added = 0;
  std::vector<std::shared_ptr<LogRun>> uncommitted;
  // After a commit: the committed runs' logs, in queue order, into the cache.
  auto record_committed = [&] {
    for (const std::shared_ptr<LogRun>& run : uncommitted) {
      for (std::size_t i = 0; i < run->size(); ++i) {
        std::optional<PreparedFile>& prepared = run->prepared(i);
        if (!prepared) continue;
        if (prepared->count > 0) LOG_INFO(kCacheTarget, "  Indexed {} entries", prepared->count);
        FileMetadata& entry = metadata.indexed_files[prepared->parsed.path] = indexed_file_entry(*prepared, stamps);
        offsets.indexed(prepared->parsed.path.native(), *prepared, entry);
        ++files_processed;
        entries_added += prepared->count;
        prepared.reset();
      }
    }
    uncommitted.clear();
  };
  const auto interval = commit_interval();
  auto last_commit = std::chrono::steady_clock::now();
  for (std::size_t begin = 0; begin < queue.size();) {
    std::size_t end = begin;
    std::uint64_t bytes = 0;
    do {
      bytes += sizes[end++];
    } while (end < queue.size() && bytes < target);
    auto run = std::make_shared<LogRun>(index.fields(), std::span<const fs::path>(queue).subspan(begin, end - begin));
    SORBIX_TRY(index.add_log_run(run, bytes));
    uncommitted.push_back(std::move(run));
    begin = end;
    // Progress that survives an interruption: what is committed is saved
    // in the cache, so a pass killed later resumes from here.
    if (begin < queue.size() && std::chrono::steady_clock::now() - last_commit >= interval) {
      SORBIX_TRY(index.commit());
      record_committed();
      last_commit = std::chrono::steady_clock::now();
      recompute_totals(metadata);
      SORBIX_TRY(cache.save());
    }
  }
  SORBIX_TRY(index.commit());
  record_committed();
  SORBIX_ASSIGN_OR_RETURN(auto record, offsets.finish(metadata, index));
  return finish_pass(cache, files_processed, entries_added, nullptr, std::move(record));
}

// The last commit of a pass whose caller saves the cache: the cache's new
// text (the pass's entries, its totals) is made and written on a thread
// beside the commit, which leaves the caller only its sync and rename,
// after the commit is durable, as before. A failed commit leaves the
// cache's entries and totals as they were; its text goes unused.
Result<void> commit_staging_save(CacheManager& cache, ConversationIndex& index,
                                 std::vector<std::pair<fs::path, FileMetadata>> entries, PendingSave pending,
                                 std::optional<PendingSave>& deferred, OffsetsUpdate& offsets) {
  CacheMetadata& metadata = cache.metadata();
  std::vector<std::pair<std::string, std::optional<FileMetadata>>> replaced;
  replaced.reserve(entries.size());
  for (auto& [path, file] : entries) {
    const auto [entry, added] = metadata.indexed_files.try_emplace(path.native(), file);
    replaced.emplace_back(path.native(), std::nullopt);
    if (!added) replaced.back().second = std::exchange(entry->second, std::move(file));
  }
  const std::uint64_t previous_total = metadata.total_entries;
  const auto previous_scan = metadata.last_full_scan;
  std::map<std::string, std::uint64_t> previous_counts;
  const bool counts_replaced = recompute_totals(metadata, &previous_counts);
  metadata.last_full_scan = now_utc();
  pending.totals_set = true;

  std::optional<Result<StagedReplacement>> staged;
  Result<void> committed;
  {
    BackgroundTask staging([&] { staged.emplace(cache.stage_save()); });
    committed = index.commit();
  }
  if (!committed) {
    for (auto& [path, previous] : replaced) {
      if (previous) {
        metadata.indexed_files[path] = std::move(*previous);
      } else {
        metadata.indexed_files.erase(path);
      }
    }
    metadata.total_entries = previous_total;
    metadata.last_full_scan = previous_scan;
    if (counts_replaced) metadata.session_counts.swap(previous_counts);
    return std::unexpected(std::move(committed.error()));
  }
  // A text that could not be written leaves the whole save to the caller,
  // which then fails as a save fails.
  if (*staged) pending.staged = std::make_shared<StagedReplacement>(std::move(**staged));
  SORBIX_ASSIGN_OR_RETURN(pending.offsets, offsets.finish(metadata, index));
  deferred.emplace(std::move(pending));
  return {};
}

// `count` logs, the i-th named by path_at(i) (a std::string: a path object
// is made only for the logs that are queued or reported, not for each of a
// large folder's unchanged logs), with what discovery read of it in known[i]
// when given.
template <class PathAt>
Result<void> update_logs(CacheManager& cache, ConversationIndex& index, std::size_t count, PathAt path_at,
                         std::span<const DiscoveredLog> known, std::optional<PendingSave>* deferred = nullptr) {
  IndexingStamps stamps;
  CacheMetadata& metadata = cache.metadata();
  std::vector<fs::path> queue;
  std::vector<std::uint64_t> sizes;
  std::uint64_t queued_bytes = 0;
  WalkOrderLookup lookup(metadata.indexed_files);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& path = path_at(i);
    struct stat info {};
    if (const int error = metadata_of(path, i < known.size() ? &known[i] : nullptr, info); error != 0) {
      // Only a log that is gone loses its entry. One that cannot be examined
      // now (its folder made unsearchable for a while, say) keeps it, as a
      // log the parse cannot examine does: it is not indexed again in full
      // once it can be.
      if (error != ENOENT && error != ENOTDIR) {
        LOG_WARN(kCacheTarget, "Skipping {}: {}", path_display(path), os_error(error).message());
        continue;
      }
      if (lookup.erase(path)) {
        LOG_DEBUG(kCacheTarget, "Removed deleted file from cache: {}", path_display(path));
      }
      continue;
    }
    // The cache file keeps paths as JSON text: a path that is not UTF-8 could
    // never be saved and would fail every update, so it is left out.
    if (!is_valid_utf8(path)) {
      skip_log(path, examined_state(&info),
               fmt::format("Skipping {}: path contains invalid UTF-8 characters", path_display(path)),
               fmt::format("{} is left out of the index: its path contains invalid UTF-8 characters",
                           path_display(path)));
      continue;
    }
    // The stat above gives the size and the time too: one system call per
    // unchanged log keeps the pass with nothing to do cheap.
    auto modified = modified_time_from_seconds(info.st_mtim.tv_sec);
    if (!modified) {
      // A time the cache cannot hold (before 1970) must not stop the others.
      const std::string cause = modified.error().chain_text();
      skip_log(path, examined_state(&info), fmt::format("Skipping {}: {}", path_display(path), cause),
               fmt::format("{} is left out of the index: {}", path_display(path), cause));
      continue;
    }
    auto entry = lookup.find(path);
    if (entry != metadata.indexed_files.end() &&
        unchanged_since_indexed(entry->second, static_cast<std::uint64_t>(info.st_size), *modified)) {
      LOG_DEBUG(kCacheTarget, "Skipping unchanged file: {}", path_display(path));
      continue;
    }
    queue.push_back(path);
    sizes.push_back(static_cast<std::uint64_t>(info.st_size));
    queued_bytes += sizes.back();
  }
  if (queue.empty()) {
    LOG_INFO(kCacheTarget, "No files needed indexing");
    return {};
  }

  index.expect_log_bytes(queued_bytes);
  if (index.is_new()) return index_new_logs(cache, index, queue, sizes);
  SORBIX_ASSIGN_OR_RETURN(OffsetsUpdate offsets, OffsetsUpdate::load(cache, index));
  std::vector<std::optional<AppendFrom>> appends;
  appends.reserve(queue.size());
  for (std::size_t k = 0; k < queue.size(); ++k) {
    const auto entry = metadata.indexed_files.find(queue[k].native());
    appends.push_back(offsets.append_from(queue[k].native(),
                                          entry != metadata.indexed_files.end() ? &entry->second : nullptr, sizes[k]));
  }
  // The cache file records a file only once its documents are committed:
  // entries wait here until the next commit.
  std::vector<std::pair<fs::path, FileMetadata>> pending;
  std::uint64_t files_processed = 0, entries_added = 0;
  const auto interval = commit_interval();
  auto last_commit = std::chrono::steady_clock::now();
  auto commit_pending = [&]() -> Result<void> {
    SORBIX_TRY(index.commit());
    for (auto& [path, file] : pending) metadata.indexed_files[path] = std::move(file);
    pending.clear();
    last_commit = std::chrono::steady_clock::now();
    return {};
  };
  {
    PreparePipeline pipeline(index.fields(), queue, sizes, appends);
    for (std::size_t k = 0; k < queue.size(); ++k) {
      std::optional<PreparedFile> prepared = pipeline.take(k);
      if (!prepared) continue;
      if (prepared->count > 0) {
        // A new index holds nothing of this file, and an appended log keeps
        // its documents: only an older one read whole has documents to
        // replace.
        if (!index.is_new() && !prepared->appended) {
          SORBIX_TRY(index.delete_source_file(prepared->source));
        }
        if (auto added = index.add_documents(std::move(prepared->documents), prepared->source, prepared->index_bytes);
            !added) {
          return added;
        }
      }
      // The counts are copied rather than moved: they stay until the pass
      // ends, and nodes made on a parse thread would sit among the documents
      // in that thread's heap, keeping all of it resident once they are freed.
      FileMetadata entry = indexed_file_entry(*prepared, stamps);
      // Said as a whole reindex says it: every message the log now has.
      if (entry.entry_count > 0 && (prepared->count > 0 || prepared->appended)) {
        LOG_INFO(kCacheTarget, "  Indexed {} entries", entry.entry_count);
      }
      offsets.indexed(prepared->parsed.path.native(), *prepared, entry);
      entries_added += entry.entry_count;
      pending.emplace_back(prepared->parsed.path, std::move(entry));
      ++files_processed;
      // Progress that survives an interruption: what is committed is saved
      // in the cache, so a pass killed later resumes from here.
      if (k + 1 < queue.size() && std::chrono::steady_clock::now() - last_commit >= interval) {
        SORBIX_TRY(commit_pending());
        recompute_totals(metadata);
        SORBIX_TRY(cache.save());
      }
    }
  }
  if (files_processed == 0) return finish_pass(cache, files_processed, entries_added, deferred);
  if (deferred == nullptr) {
    SORBIX_TRY(commit_pending());
    SORBIX_ASSIGN_OR_RETURN(auto record, offsets.finish(metadata, index));
    return finish_pass(cache, files_processed, entries_added, nullptr, std::move(record));
  }
  return commit_staging_save(
      cache, index, std::move(pending),
      PendingSave{.files_processed = files_processed,
                  .entries_added = entries_added,
                  .totals_set = false,
                  .staged = nullptr,
                  .offsets = nullptr},
      *deferred, offsets);
}

}  // namespace

namespace {

// A failed pass may have written part of its segments: they go now, so that
// a full disk is not left full of them (and every later pass failing for
// space).
Result<void> discarding_on_failure(ConversationIndex& index, Result<void> updated) {
  if (!updated) index.discard_uncommitted();
  return updated;
}

}  // namespace

Result<void> update_index(CacheManager& cache, ConversationIndex& index, std::vector<fs::path> discovered,
                          std::span<const DiscoveredLog> known) {
  return discarding_on_failure(
      index, update_logs(cache, index, discovered.size(),
                         [&](std::size_t i) -> const std::string& { return discovered[i].native(); }, known));
}

Result<void> update_index(CacheManager& cache, ConversationIndex& index, std::span<const DiscoveredLog> logs) {
  return discarding_on_failure(
      index, update_logs(cache, index, logs.size(), [&](std::size_t i) -> const std::string& { return logs[i].path; },
                         logs));
}

Result<std::optional<PendingSave>> update_index_leaving_save(CacheManager& cache, ConversationIndex& index,
                                                             std::span<const DiscoveredLog> logs) {
  std::optional<PendingSave> pending;
  SORBIX_TRY(discarding_on_failure(
      index, update_logs(cache, index, logs.size(), [&](std::size_t i) -> const std::string& { return logs[i].path; },
                         logs, &pending)));
  return pending;
}

std::vector<std::string> take_pass_notices() {
  const std::lock_guard guard(notices_mutex);
  std::vector<std::string> taken;
  std::unordered_set<std::string_view> seen;
  for (const std::string& notice : notices) {
    if (seen.insert(notice).second) taken.push_back(notice);
  }
  notices.clear();
  if (unnamed_skips > 0) {
    taken.push_back(fmt::format("{} more log{} left out of the index", unnamed_skips,
                                unnamed_skips == 1 ? " is" : "s are"));
  }
  named_skips = unnamed_skips = 0;
  return taken;
}

LeftOutLogs left_out_logs() {
  const std::lock_guard guard(notices_mutex);
  LeftOutLogs logs;
  for (const auto& [path, record] : left_out) {
    if (record.state) logs.emplace(path, *record.state);
  }
  return logs;
}

void release_freed_memory() noexcept {
  // Returning memory walks the allocator's free lists and gives each free
  // range back one system call at a time: worth it after a pass that freed
  // much, not after one that indexed a line (whose memory the next reuses).
  constexpr std::size_t kWorthReleasingBytes = std::size_t{4} << 20;
  if (mallinfo2().fordblks >= kWorthReleasingBytes) (void)malloc_trim(0);
}

void prepare_allocator_for_long_run() noexcept {
  // glibc gives the free space at the top of a thread's heap back only when
  // a free reaches that top and the top exceeds the trim threshold;
  // malloc_trim gives back free ranges inside the heaps but never the top of
  // a thread's heap. By default the threshold follows the largest buffer
  // freed (twice it, up to 64 MiB), and small blocks wait in the fast bins,
  // merged into the top only later by malloc_trim itself, past any free that
  // would trim. After a first pass every indexing thread's heap so kept
  // several MiB of free memory resident (90-200 MiB in all at 500 MiB of
  // logs). With fixed thresholds and no fast bins a heap's top beyond 2 MiB
  // goes back when it is freed; buffers under 32 MiB still come from the
  // heaps instead of a mapping of their own each, and the per-thread cache
  // still takes most small frees. At 1 MiB a reindex of one log gave back
  // and faulted in again buffers it needs each time (five times the page
  // faults, a quarter more time); at 2 MiB it costs what it did.
  (void)mallopt(M_MXFAST, 0);
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 2 << 20);
}

namespace {

// Whether an update over `logs` would find nothing to do: every log has its
// metadata, and the cache holds it with the same size and time. Anything
// else (a log that cannot be examined, a time the cache cannot hold) is left
// to update_index, which says why.
bool listing_matches_cache(CacheMetadata& metadata, std::span<const DiscoveredLog> logs) {
  WalkOrderLookup lookup(metadata.indexed_files);
  for (const DiscoveredLog& log : logs) {
    if (log.stat_error != 0 || log.modified.tv_sec < 0) return false;
    const auto entry = lookup.find(log.path);
    if (entry == metadata.indexed_files.end() || entry->second.size != log.size) return false;
    const auto modified = modified_time_from_seconds(log.modified.tv_sec);
    if (!modified || !unchanged_since_indexed(entry->second, log.size, *modified)) return false;
  }
  return true;
}

}  // namespace

struct PassEnd::State {
  State(CacheManager cache_, ConversationIndex index_, IndexLock lock_, PendingSave pending_)
      : cache(std::move(cache_)), index(std::move(index_)), lock(std::move(lock_)), pending(pending_) {}

  CacheManager cache;
  std::optional<ConversationIndex> index;
  IndexLock lock;
  PendingSave pending;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<void>> saved;
  std::thread thread;

  void run() {
    // The writer ends (after its merges) beside the save: the commit left
    // nothing uncommitted for a failed save to take back.
    BackgroundTask writer_end([this] { index.reset(); });
    Result<void> outcome = pending.save(cache);
    if (outcome) mark_index_complete(cache.cache_dir());
    {
      const std::lock_guard guard(mutex);
      saved.emplace(std::move(outcome));
    }
    done.notify_all();
    writer_end.join();  // the lock goes last
    lock.release();
  }
};

PassEnd::PassEnd(CacheManager cache, ConversationIndex index, IndexLock lock, PendingSave pending)
    : state_(std::make_unique<State>(std::move(cache), std::move(index), std::move(lock), pending)) {
  try {
    state_->thread = std::thread([state = state_.get()] { state->run(); });
  } catch (const std::system_error&) {
    state_->run();  // no thread to spare: all of it now
  }
}

PassEnd::~PassEnd() { finish(); }

void PassEnd::finish() noexcept {
  if (state_->thread.joinable()) state_->thread.join();
}

Result<void> PassEnd::saved() {
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [this] { return state_->saved.has_value(); });
  return *state_->saved;
}

const CacheManager& PassEnd::cache() const noexcept { return state_->cache; }

Result<void> ensure_index_at_startup(const fs::path& cache_dir, std::optional<CacheManager>* kept) {
  StartupKept pass;
  auto result = ensure_index_at_startup(cache_dir, pass);
  if (kept != nullptr && pass.cache) *kept = std::move(pass.cache);
  return result;
}

Result<void> ensure_index_at_startup(const fs::path& cache_dir, StartupKept& kept) {
  // Whatever this process tags (a pass, a session read from its log) reads
  // the compiled tag scanner from the cache folder instead of compiling it.
  set_tag_scanner_folder(cache_dir);
  if (!Config::get().index.auto_index_on_startup) return {};
  // Another process building the first index, or repairing a damaged one,
  // is waited for, so that this one answers from the whole index instead of
  // the part committed so far or the damaged one.
  auto lock = await_other_pass(cache_dir, IndexLock::acquire(LockKind::Exclusive), kept, first_build_wait());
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
    // The walk reads only the logs (and its record of listed folders): it
    // runs while the index is opened and checked and the cache is read, and
    // is waited for below. The update after it sees what a walk after them
    // would have seen. A caller's watched listing is walked through the same
    // way (no one else uses it meanwhile), so the walk also sets its watches.
    // Folders that did not change since a walk of an earlier process listed
    // them are taken from its record instead of being listed (a watched walk
    // watches them before it checks them); the record is saved after the
    // join, when nothing else writes the cache folder.
    const fs::path record_file = cache_dir / kListedFoldersFileName;
    ListedFolders remembered;
    std::optional<Result<LogListing>> walked;
    std::optional<Result<std::span<const DiscoveredLog>>> watched;
    auto walk_logs = [&] {
      remembered = ListedFolders::load(record_file);
      if (kept.watch != nullptr) {
        watched.emplace(kept.watch->logs(&remembered));
      } else {
        walked.emplace(list_conversation_logs(Config::get(), nullptr, &remembered));
      }
    };
    BackgroundTask walk_task(walk_logs);
    // Past this point every return waits for the walk first (the task is
    // joined before the values it fills go).
    std::optional<ConversationIndex> index;
    struct stat info {};
    const bool index_exists = ::stat((cache_dir / "meta.json").c_str(), &info) == 0;
    // The cache of indexed files is read beside the open and check of an
    // existing index too: nothing else writes it while the lock is held. It
    // serves only when that index is kept; a pass that empties the folder
    // reads it again after (and finds none).
    std::optional<Result<CacheManager>> read_beside;
    std::optional<BackgroundTask> cache_task;
    if (index_exists) cache_task.emplace([&] { read_beside.emplace(CacheManager::load(cache_dir)); });
    auto drop_cache_read_beside = [&] {
      if (cache_task) cache_task->join();
      read_beside.reset();
    };
    if (!index_exists) {
      LOG_INFO(kUtilsTarget, "No index found, creating new one...");
      SORBIX_ASSIGN_OR_RETURN(auto created, ConversationIndex::create(cache_dir));
      index = std::move(created);
    } else {
      // One open of the engine index serves the check, the update and the
      // search after the pass.
      auto engine = from_engine(sorbix::index::Index::open_in_dir(cache_dir));
      Result<bool> valid = engine ? ConversationIndex::validate_schema(*engine, cache_dir, &kept.reader, kept.reload_policy)
                                  : Result<bool>(std::unexpected(std::move(engine.error())));
      if (valid && *valid) {
        kept.index = *engine;
        SORBIX_ASSIGN_OR_RETURN(auto opened, ConversationIndex::open(std::move(*engine)));
        index = std::move(opened);
        if (kept.reader) index->share_open_segments(kept.reader->searcher());
      } else {
        kept.reader.reset();
        drop_cache_read_beside();
        if (valid) {
          LOG_INFO(kUtilsTarget, "Index schema mismatch detected. Rebuilding index...");
          if (auto emptied = empty_cache_folder_for_rebuild(cache_dir); !emptied) {
            LOG_WARN(kUtilsTarget, "Failed to remove old index: {}", emptied.error().message());
          }
        } else {
          LOG_WARN(kUtilsTarget, "Failed to validate index: {}. Rebuilding...", valid.error().message());
          repaired = fmt::format("the index in {} could not be read and was rebuilt from the logs: {}",
                                 path_display(cache_dir), valid.error().chain_text());
          if (auto emptied = empty_cache_folder_for_rebuild(cache_dir); !emptied) {
            LOG_WARN(kUtilsTarget, "Failed to remove corrupted index: {}", emptied.error().message());
          }
        }
        SORBIX_ASSIGN_OR_RETURN(auto created, ConversationIndex::create(cache_dir));
        index = std::move(created);
      }
    }
    if (cache_task) cache_task->join();
    auto cache = read_beside ? std::move(*read_beside) : CacheManager::load(cache_dir);
    if (!cache) {
      // A cache that cannot be read cannot tell which logs the index holds:
      // start over as for an index that cannot be read.
      LOG_WARN(kUtilsTarget, "Failed to load the cache of indexed files: {}. Rebuilding...", cache.error().chain_text());
      repaired = fmt::format("the cache of indexed files in {} could not be read; the index was rebuilt from the "
                             "logs: {}",
                             path_display(cache_dir), cache.error().chain_text());
      index.reset();
      kept.reader.reset();
      kept.index.reset();
      if (auto emptied = empty_cache_folder_for_rebuild(cache_dir); !emptied) {
        LOG_WARN(kUtilsTarget, "Failed to remove corrupted index: {}", emptied.error().message());
      }
      SORBIX_ASSIGN_OR_RETURN(auto created, ConversationIndex::create(cache_dir));
      index = std::move(created);
      cache = CacheManager::empty(cache_dir);
    }
    // One walk read every log's metadata on its threads, so the update does
    // not read it again one log at a time.
    walk_task.join();
    std::span<const DiscoveredLog> logs;
    LogListing listing;
    if (watched) {
      SORBIX_ASSIGN_OR_RETURN(logs, std::move(*watched));
    } else {
      SORBIX_ASSIGN_OR_RETURN(listing, std::move(*walked));
      logs = listing.logs;
    }
    if (auto saved = remembered.save_if_changed(record_file); !saved) {
      LOG_DEBUG(kCacheTarget, "Cannot record the listed folders in {}: {}", path_display(cache_dir),
                saved.error().chain_text());
    }
    if (!index->is_new() && listing_matches_cache(cache->metadata(), logs)) {
      // What the update would find, without a path object per log.
      LOG_INFO(kCacheTarget, "No files needed indexing");
    } else if (kept.end_in_background && !index->is_new() && !repaired && !index_build_in_progress(cache_dir)) {
      SORBIX_ASSIGN_OR_RETURN(std::optional<PendingSave> pending, update_index_leaving_save(*cache, *index, logs));
      if (pending) {
        pending->set_totals(*cache);  // the search's counts
        // The cache's save, the writer's end and the lock's release go on
        // beside the reader's reload and whatever the caller does next.
        kept.end = std::make_unique<PassEnd>(std::move(*cache), std::move(*index), std::move(*lock), *pending);
        if (kept.reader) {
          if (!kept.reader->reload()) kept.reader.reset();
        }
        return {};
      }
    } else {
      SORBIX_TRY(update_index(*cache, *index, logs));
      // The reader handed on sees what the update committed.
      if (kept.reader) {
        if (!kept.reader->reload()) kept.reader.reset();
      }
    }
    mark_index_complete(cache_dir);
    if (repaired) add_notice(std::move(*repaired));
    kept.cache = std::move(*cache);
    return {};
  };
  Result<void> result = run();
  if (!result || !kept.reader) {
    kept.reader.reset();
    kept.index.reset();
  }
  lock->release();
  return result;
}

}  // namespace threadseek
