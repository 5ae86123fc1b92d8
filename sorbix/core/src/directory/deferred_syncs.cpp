#include "directory/deferred_syncs.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <utility>

#include "directory/together.h"
#include "fd_util.h"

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

namespace {

constexpr std::size_t kMaxSyncThreads = 8;

// Syncs every descriptor's data, several at a time: each data sync waits for
// a cache flush of the device, and flushes asked for together are made as
// one. The result of each, in the order given.
std::vector<io::Status> data_sync_on_threads(std::span<const int> fds) {
  std::vector<io::Status> results(fds.size());
  run_together(fds.size(), kMaxSyncThreads, [&](std::size_t i) { results[i] = data_sync(fds[i]); });
  return results;
}

io::Status aio_result(std::int64_t res) {
  if (res < 0) return std::unexpected(io::IoError::from_errno(static_cast<int>(-res)));
  return {};
}

}  // namespace

// The kernel's asynchronous data syncs: a batch is handed over in one call
// and synced by the kernel's own workers, so no thread of ours has to be
// started (and scheduled, on a loaded machine) for it. Made with the first
// batch of more than one file and kept with the folder's handles.
class DeferredSyncs::KernelQueue {
 public:
  static std::unique_ptr<KernelQueue> create() {
    aio_context_t context = 0;
    if (::syscall(SYS_io_setup, static_cast<long>(kMaxKept + 1), &context) != 0) return nullptr;
    return std::unique_ptr<KernelQueue>(new KernelQueue(context));
  }
  KernelQueue(const KernelQueue&) = delete;
  KernelQueue& operator=(const KernelQueue&) = delete;
  ~KernelQueue() { ::syscall(SYS_io_destroy, context_); }

  // Syncs the data of each descriptor into `results`. False when the queue
  // is of no use any more (a forked child inherits no queue): the syncs it
  // did not take are left to the caller, marked by `taken`.
  bool data_sync(std::span<const int> fds, std::vector<io::Status>& results, std::size_t& taken) {
    std::vector<iocb> requests(fds.size());
    std::vector<iocb*> pointers(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
      requests[i] = iocb{};
      requests[i].aio_fildes = static_cast<std::uint32_t>(fds[i]);
      requests[i].aio_lio_opcode = IOCB_CMD_FDSYNC;
      requests[i].aio_data = i;
      pointers[i] = &requests[i];
    }
    taken = 0;
    bool usable = true;
    while (taken < fds.size()) {
      const long n = ::syscall(SYS_io_submit, context_, static_cast<long>(fds.size() - taken), pointers.data() + taken);
      if (n > 0) {
        taken += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // The queue is full, or unusable here: the caller syncs the rest.
        usable = taken > 0 || errno == EAGAIN;
        break;
      }
    }
    std::size_t done = 0;
    io_event events[kMaxKept + 1];
    while (done < taken) {
      const long n = ::syscall(SYS_io_getevents, context_, 1L, static_cast<long>(std::min(taken - done, std::size(events))),
                               events, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Should never happen; the requests must not outlive their memory.
        const int err = errno;
        ::syscall(SYS_io_destroy, context_);  // waits for what is in flight
        context_ = 0;
        for (std::size_t i = 0; i < taken; ++i) {
          if (results[i]) results[i] = std::unexpected(io::IoError::from_errno(err));
        }
        return false;
      }
      for (long e = 0; e < n; ++e) results[events[e].data] = aio_result(events[e].res);
      done += static_cast<std::size_t>(n);
    }
    return usable;
  }

 private:
  explicit KernelQueue(aio_context_t context) noexcept : context_(context) {}
  aio_context_t context_;
};

std::vector<io::Status> DeferredSyncs::data_sync_together(std::span<const int> fds) {
  if (fds.size() > 1 && !queue_ && !queue_failed_) {
    queue_ = KernelQueue::create();
    queue_failed_ = queue_ == nullptr;
  }
  if (fds.size() <= 1 || !queue_) return data_sync_on_threads(fds);
  std::vector<io::Status> results(fds.size());
  std::size_t taken = 0;
  if (!queue_->data_sync(fds, results, taken)) {
    queue_.reset();
    queue_failed_ = true;
  }
  if (taken < fds.size()) {
    std::vector<io::Status> rest = data_sync_on_threads(fds.subspan(taken));
    std::move(rest.begin(), rest.end(), results.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  return results;
}

DeferredSyncs::DeferredSyncs() = default;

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

io::Status DeferredSyncs::sync_locked(int extra) {
  std::vector<Kept> kept = std::exchange(kept_, {});
  std::vector<int> fds;
  fds.reserve(kept.size() + 1);
  for (const Kept& k : kept) fds.push_back(k.fd);
  if (extra >= 0) fds.push_back(extra);
  if (!failed_) {
    const std::vector<io::Status> synced = data_sync_together(fds);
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
