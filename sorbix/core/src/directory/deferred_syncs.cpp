#include "directory/deferred_syncs.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <span>
#include <utility>

#include "fd_util.h"
#include "sorbix/common/work_pool.h"

namespace sorbix::directory::detail {
namespace {

std::atomic<FileEventHook> file_event_hook{nullptr};

}  // namespace

FileEventHook set_file_event_hook(FileEventHook hook) noexcept { return file_event_hook.exchange(hook); }

void report_file_event(FileEvent event, const std::filesystem::path& path,
                       const std::filesystem::path& target) noexcept {
  if (FileEventHook hook = file_event_hook.load(std::memory_order_acquire)) hook(event, path, target);
}

void start_writeback(int fd) noexcept {
  // Only a hint: a failure here shows again in the sync that follows.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool syncs_wait_for_a_device(const std::filesystem::path& folder) noexcept {
  struct statfs info{};
  if (::statfs(folder.c_str(), &info) != 0) return true;
  return info.f_type != TMPFS_MAGIC && info.f_type != RAMFS_MAGIC;
}

namespace {

constexpr std::size_t kMaxSyncThreads = 8;

// Syncs every descriptor's data, up to `threads` at a time: each data sync
// waits for a cache flush of the device, and flushes asked for together are
// made as one. The result of each, in the order given.
std::vector<io::Status> data_sync_together(std::span<const int> fds, std::size_t threads) {
  std::vector<io::Status> results(fds.size());
  run_together(fds.size(), threads, [&](std::size_t i) { results[i] = data_sync(fds[i]); });
  return results;
}

}  // namespace

DeferredSyncs::~DeferredSyncs() {
  // Files no commit point came for: nothing names them durably.
  for (const Kept& k : kept_) ::close(k.fd);
}

io::Status DeferredSyncs::keep(int fd, std::filesystem::path path) {
  start_writeback(fd);
  std::lock_guard lock(mutex_);
  kept_.push_back(Kept{fd, std::move(path)});
  if (kept_.size() < kMaxKept) return {};
  return sync_locked(-1);
}

io::Status DeferredSyncs::sync_all(int extra) {
  std::lock_guard lock(mutex_);
  return sync_locked(extra);
}

io::Status DeferredSyncs::sync_alone(int fd, const std::filesystem::path& path) {
  io::Status synced = data_sync(fd);
  if (!synced) {
    std::lock_guard lock(mutex_);
    if (!failed_) failed_ = with_path_context(synced.error(), path);
  }
  return synced;
}

io::Status DeferredSyncs::sync_locked(int extra) {
  std::vector<Kept> kept = std::exchange(kept_, {});
  std::vector<int> fds;
  fds.reserve(kept.size() + 1);
  for (const Kept& k : kept) fds.push_back(k.fd);
  if (extra >= 0) fds.push_back(extra);
  if (!failed_) {
    const std::vector<io::Status> synced = data_sync_together(fds, together_ ? kMaxSyncThreads : 1);
    for (std::size_t i = 0; i < kept.size() && !failed_; ++i) {
      if (!synced[i]) {
        failed_ = with_path_context(synced[i].error(), kept[i].path);
      } else {
        report_file_event(FileEvent::DataSync, kept[i].path);
      }
    }
    if (!failed_ && extra >= 0) {
      for (const Kept& k : kept) ::close(k.fd);
      return synced.back();
    }
  }
  for (const Kept& k : kept) ::close(k.fd);
  if (failed_) return std::unexpected(*failed_);
  return {};
}

}  // namespace sorbix::directory::detail
