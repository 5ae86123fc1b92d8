// Waiting for the pass of another process that builds or repairs the index,
// instead of answering from a part of it.
#include "threadseek/index/index_maintenance.h"

#include "maintenance_internal.h"

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "sorbix/common/log.h"
#include "sorbix/index/index.h"
#include "sorbix/reader/index_reader.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/index/conversation_index.h"
#include "threadseek/index/engine_error.h"
#include "threadseek/index/index_update.h"

namespace threadseek {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "threadseek::shared::index";

}  // namespace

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
// after a skipped pass reads them, into `hand_over`. Repairable: what the lock's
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

}  // namespace threadseek
