#pragma once
// The read side of an open index: the current Searcher, replaced by a fresh
// one after every commit that reaches meta.json (through the directory's
// meta.json watcher), and the optional warming of each new searcher before
// it is published.
//
// Taking a searcher is a lock-free load of an atomic shared pointer: it
// never waits for a reload and sees either the old or the new searcher. A
// reload that fails logs the error and keeps the previous searcher; the next
// change of meta.json tries again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "sorbix/common/error.h"
#include "sorbix/directory/watch.h"
#include "sorbix/index/index.h"
#include "sorbix/index/searcher_generation.h"
#include "sorbix/search/searcher.h"

namespace sorbix::reader {

enum class ReloadPolicy : std::uint8_t {
  Manual = 0,             // the searcher built at start is kept (reload() still works)
  OnCommitWithDelay = 1,  // reload after each change of meta.json
};

// Prepares state for new searchers and drops it for dead generations.
class Warmer {
 public:
  virtual ~Warmer() = default;
  virtual Status warm(const search::Searcher& searcher) = 0;
  virtual void garbage_collect(std::span<const std::shared_ptr<const index::SearcherGeneration>> live) = 0;
};

// The searcher generations some searcher still holds.
class GenerationInventory {
 public:
  std::shared_ptr<const index::SearcherGeneration> track(index::SearcherGeneration generation);
  std::vector<std::shared_ptr<const index::SearcherGeneration>> list() const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::weak_ptr<const index::SearcherGeneration>> items_;
};

struct WarmingState;
class InnerIndexReader;

// Shared by a reader and its reload callback: the callback reloads only
// while the reader lives. Releasing the reader waits for a reload in
// progress, so none outlives it (at process exit it would run while static
// objects are destroyed).
struct ReloadGate;

class IndexReader {
 public:
  IndexReader(IndexReader&&) noexcept = default;
  IndexReader& operator=(IndexReader&&) noexcept = default;
  ~IndexReader();

  // The current searcher; never fails, never waits.
  search::Searcher searcher() const;
  // Builds a new searcher now and makes it current; on failure the old one
  // stays and the error is returned.
  Status reload() const;

 private:
  friend class IndexReaderBuilder;
  IndexReader(std::shared_ptr<InnerIndexReader> inner, std::shared_ptr<ReloadGate> gate,
              directory::WatchHandle handle) noexcept
      : inner_(std::move(inner)), gate_(std::move(gate)), watch_handle_(std::move(handle)) {}
  std::shared_ptr<InnerIndexReader> inner_;
  std::shared_ptr<ReloadGate> gate_;
  directory::WatchHandle watch_handle_;
};

class IndexReaderBuilder {
 public:
  explicit IndexReaderBuilder(index::Index index) : index_(std::move(index)) {}

  IndexReaderBuilder& reload_policy(ReloadPolicy policy) & noexcept {
    reload_policy_ = policy;
    return *this;
  }
  IndexReaderBuilder&& reload_policy(ReloadPolicy policy) && noexcept { return std::move(reload_policy(policy)); }
  IndexReaderBuilder& warmers(std::vector<std::weak_ptr<Warmer>> warmers) & {
    warmers_ = std::move(warmers);
    return *this;
  }
  IndexReaderBuilder& num_warming_threads(std::size_t n) & noexcept {
    num_warming_threads_ = n;
    return *this;
  }
  IndexReaderBuilder& doc_store_cache_num_blocks(std::size_t n) & noexcept {
    doc_store_cache_num_blocks_ = n;
    return *this;
  }

  ReloadPolicy get_reload_policy() const noexcept { return reload_policy_; }
  std::size_t get_num_warming_threads() const noexcept { return num_warming_threads_; }
  std::size_t get_doc_store_cache_num_blocks() const noexcept { return doc_store_cache_num_blocks_; }

  // Opens the first searcher and, with OnCommitWithDelay, subscribes to the
  // meta.json watch; either error ends the build.
  Result<IndexReader> build() const;

 private:
  index::Index index_;
  ReloadPolicy reload_policy_ = ReloadPolicy::OnCommitWithDelay;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  std::size_t num_warming_threads_ = 1;
  std::size_t doc_store_cache_num_blocks_ = 100;
};

}  // namespace sorbix::reader

namespace sorbix {
using reader::IndexReader;
using reader::IndexReaderBuilder;
using reader::ReloadPolicy;
}  // namespace sorbix
