#include "sorbix/reader/index_reader.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "directory/release_batch.h"
#include "sorbix/common/log.h"
#include "sorbix/common/service_thread.h"
#include "sorbix/common/try.h"
#include "sorbix/directory/lock.h"
#include "sorbix/index/index_meta.h"
#include "sorbix/index/segment_reader.h"

namespace sorbix::reader {

std::shared_ptr<const index::SearcherGeneration> GenerationInventory::track(index::SearcherGeneration generation) {
  auto tracked = std::make_shared<const index::SearcherGeneration>(std::move(generation));
  std::lock_guard lock(mutex_);
  std::erase_if(items_, [](const auto& weak) { return weak.expired(); });
  items_.push_back(tracked);
  return tracked;
}

std::vector<std::shared_ptr<const index::SearcherGeneration>> GenerationInventory::list() const {
  std::vector<std::shared_ptr<const index::SearcherGeneration>> live;
  std::lock_guard lock(mutex_);
  std::erase_if(items_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : items_) {
    if (auto strong = weak.lock()) live.push_back(std::move(strong));
  }
  return live;
}

// Wakes the warmers' collector and tells it to end; shared with its thread,
// which may outlive the state when the state is released from the thread.
struct WarmingGcControl {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;  // guarded by mutex

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
  }
  // Waits one period of the collector; false once it is told to end.
  bool tick() {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, std::chrono::seconds(1), [this] { return stopping; });
  }
};

struct WarmingState {
  std::mutex mutex;
  std::size_t num_warming_threads = 1;
  std::vector<std::weak_ptr<Warmer>> warmers;
  std::set<std::uint64_t> warmed_generation_ids;
  std::shared_ptr<GenerationInventory> inventory;
  // The executor of the last warming that used more than one thread, kept
  // for the next one of the same width instead of a pool per new searcher.
  std::optional<concurrency::Executor> pool;
  std::size_t pool_threads = 0;
  std::shared_ptr<WarmingGcControl> gc_control = std::make_shared<WarmingGcControl>();
  ServiceThread gc_thread;  // "sorbix-warm-gc", started by the first warming

  WarmingState() = default;
  WarmingState(const WarmingState&) = delete;
  WarmingState& operator=(const WarmingState&) = delete;
  ~WarmingState() {
    gc_control->stop();
    gc_thread.join();
  }

  // Upgrades the warmers, forgetting the dead ones. Called under the mutex.
  std::vector<std::shared_ptr<Warmer>> live_warmers() {
    std::vector<std::shared_ptr<Warmer>> live;
    std::vector<std::weak_ptr<Warmer>> kept;
    for (const auto& weak : warmers) {
      if (auto strong = weak.lock()) {
        kept.push_back(strong);
        live.push_back(std::move(strong));
      }
    }
    warmers = std::move(kept);
    return live;
  }

  Status warm(const search::Searcher& searcher, const std::weak_ptr<WarmingState>& self);
  void garbage_collect();
};

namespace {

// Every second: when a warmed generation has died, let the warmers drop what
// they keep for it. Ends when the state is released.
void warming_gc_loop(const std::weak_ptr<WarmingState>& weak_state, WarmingGcControl& control) {
  while (control.tick()) {
    auto state = weak_state.lock();
    if (!state) return;
    state->garbage_collect();
  }
}

}  // namespace

void WarmingState::garbage_collect() {
  std::lock_guard lock(mutex);
  const auto live = inventory->list();
  std::set<std::uint64_t> live_ids;
  for (const auto& generation : live) live_ids.insert(generation->generation_id);
  bool all_alive = true;
  for (std::uint64_t id : warmed_generation_ids) all_alive = all_alive && live_ids.contains(id);
  if (all_alive) return;
  for (const auto& warmer : live_warmers()) warmer->garbage_collect(live);
  warmed_generation_ids = std::move(live_ids);
}

Status WarmingState::warm(const search::Searcher& searcher, const std::weak_ptr<WarmingState>& self) {
  std::lock_guard lock(mutex);
  auto live = live_warmers();
  if (live.empty()) return {};
  if (!gc_thread.started()) {
    try {
      gc_thread = ServiceThread("sorbix-warm-gc", [self, control = gc_control] { warming_gc_loop(self, *control); });
    } catch (const std::system_error&) {
      return std::unexpected(SorbixError::system_error("Failed to spawn warmer GC thread"));
    }
  }
  warmed_generation_ids.insert(searcher.generation().generation_id);
  const std::size_t n = std::min(num_warming_threads, live.size());
  if (n > 1 && pool_threads != n) {
    pool.reset();
    pool_threads = 0;
    SORBIX_ASSIGN_OR_RETURN(auto&& built, concurrency::Executor::multi_thread(n, "sorbix-warm-"));
    pool.emplace(std::move(built));
    pool_threads = n;
  }
  const concurrency::Executor executor = n > 1 ? *pool : concurrency::Executor::single_thread();
  SORBIX_TRY_DISCARD(executor.map([&](std::shared_ptr<Warmer>& warmer) -> Result<bool> {
   SORBIX_TRY(warmer->warm(searcher));
   return true;
 }, std::move(live)));
  return {};
}

namespace {

// The meta lock keeps garbage collection from deleting files between the
// read of meta.json and the opening of its segments. In a folder where its
// lock file cannot be created (a read-only file system, or a folder this
// process may not write) no garbage collection of this process can run
// either, and mapped files stay readable when another deletes them: the
// index is read without the lock instead of not at all.
bool may_read_unlocked(const LockError& error) {
  const io::IoError* io = error.io_error();
  if (io == nullptr || !io->os_code()) return false;
  const int code = *io->os_code();
  if (code != EROFS && code != EACCES && code != EPERM) return false;
  LOG_DEBUG("sorbix::reader", "Reading the index without the meta lock: {}", io->display());
  return true;
}

}  // namespace

class InnerIndexReader {
 public:
  InnerIndexReader(index::Index index, std::size_t doc_store_cache_num_blocks, std::shared_ptr<WarmingState> warming,
                   std::shared_ptr<GenerationInventory> inventory)
      : index_(std::move(index)),
        doc_store_cache_num_blocks_(doc_store_cache_num_blocks),
        warming_(std::move(warming)),
        inventory_(std::move(inventory)) {}

  Result<std::shared_ptr<const search::SearcherInner>> create_searcher() {
    std::vector<index::SegmentReader> readers;
    const std::shared_ptr<const search::SearcherInner> current = searcher_.load();
    {
      auto lock = index_.directory().acquire_lock(directory::meta_lock());
      if (!lock && !may_read_unlocked(lock.error())) {
        return std::unexpected(SorbixError::lock_failure(std::move(lock.error()), std::nullopt));
      }
      SORBIX_ASSIGN_OR_RETURN(auto&& metas, index_.searchable_segment_metas());
      // A reload after a commit opens only what the commit changed: the
      // segments the current searcher holds keep their readers (one whose
      // deletes changed reads only its new delete file), and new segments
      // are opened.
      std::unordered_map<index::SegmentId, const index::SegmentReader*> open_readers;
      if (current) {
        for (const auto& reader : current->segment_readers()) open_readers.emplace(reader.segment_id(), &reader);
      }
      readers.reserve(metas.size());
      for (auto& meta : metas) {
        const index::Segment segment = index_.segment(std::move(meta));
        const auto open = open_readers.find(segment.id());
        SORBIX_ASSIGN_OR_RETURN(auto&& reader, open != open_readers.end() && open->second->max_doc() == segment.meta().max_doc()
                                                   ? open->second->with_deletes_of(segment)
                                                   : index::SegmentReader::open(segment));
        readers.push_back(std::move(reader));
      }
    }
    const std::uint64_t generation_id = generation_counter_.fetch_add(1);
    auto generation = inventory_->track(index::SearcherGeneration::from_segment_readers(readers, generation_id));
    SORBIX_ASSIGN_OR_RETURN(auto&& inner,
        search::SearcherInner::create(index_.schema(), index_, std::move(readers), std::move(generation),
                                    doc_store_cache_num_blocks_, current.get()));
    SORBIX_TRY(warming_->warm(search::Searcher(inner), warming_));
    return inner;
  }

  Status reload() {
    SORBIX_ASSIGN_OR_RETURN(auto&& created, create_searcher());
    // The searcher replaced may hold the last maps of segments a commit
    // removed.
    directory::detail::ReleaseBatch removed_files;
    searcher_.exchange(std::move(created)).reset();
    return {};
  }

  void reload_after_commit() {
    if (auto s = reload(); !s) {
      LOG_ERROR("sorbix::reader", "Error while loading searcher after commit was detected. {}", s.error().debug());
    }
  }

  search::Searcher searcher() const { return search::Searcher(searcher_.load()); }
  void set_searcher(std::shared_ptr<const search::SearcherInner> inner) { searcher_.store(std::move(inner)); }
  const index::Index& index() const noexcept { return index_; }

 private:
  index::Index index_;
  std::size_t doc_store_cache_num_blocks_;
  std::shared_ptr<WarmingState> warming_;
  std::shared_ptr<GenerationInventory> inventory_;
  std::atomic<std::uint64_t> generation_counter_{0};
  std::atomic<std::shared_ptr<const search::SearcherInner>> searcher_;
};

struct ReloadGate {
  std::mutex mutex;
  InnerIndexReader* target = nullptr;  // guarded by mutex; null once the reader is released
};

IndexReader::~IndexReader() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mutex);
  gate_->target = nullptr;
}

search::Searcher IndexReader::searcher() const { return inner_->searcher(); }

Status IndexReader::reload() const { return inner_->reload(); }

Result<IndexReader> IndexReaderBuilder::build() const {
  auto inventory = std::make_shared<GenerationInventory>();
  auto warming = std::make_shared<WarmingState>();
  warming->num_warming_threads = num_warming_threads_;
  warming->warmers = warmers_;
  warming->inventory = inventory;
  auto inner = std::make_shared<InnerIndexReader>(index_, doc_store_cache_num_blocks_, warming, inventory);
  // The checksum of meta.json read before the first searcher loads it: the
  // watch starts from there, so the content this searcher already holds is
  // not taken for a commit (a needless reload at every start), while a
  // commit landing in between still differs from it and is reloaded.
  std::optional<std::uint32_t> seen_checksum;
  if (reload_policy_ == ReloadPolicy::OnCommitWithDelay) {
    if (auto bytes = index_.directory().atomic_read(index::kMetaFileName)) {
      if (auto crc = directory::FileWatcher::checksum_of(*bytes)) seen_checksum = *crc;
    }
  }
  SORBIX_ASSIGN_OR_RETURN(auto&& first, inner->create_searcher());
  inner->set_searcher(std::move(first));
  auto gate = std::make_shared<ReloadGate>();
  gate->target = inner.get();
  directory::WatchHandle handle;
  if (reload_policy_ == ReloadPolicy::OnCommitWithDelay) {
    // The callback holds the gate only: the index and its directory belong to
    // the reader and are released on the reader's thread.
    SORBIX_ASSIGN_OR_RETURN(auto&& watched, inner->index().directory().watch([gate] {
                               std::lock_guard lock(gate->mutex);
                               if (gate->target != nullptr) gate->target->reload_after_commit();
                             }, seen_checksum));
    handle = std::move(watched);
  }
  return IndexReader(std::move(inner), std::move(gate), std::move(handle));
}

}  // namespace sorbix::reader

namespace sorbix::index {

reader::IndexReaderBuilder Index::reader_builder() const { return reader::IndexReaderBuilder(*this); }

}  // namespace sorbix::index
