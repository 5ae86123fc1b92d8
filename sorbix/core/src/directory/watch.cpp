#include "sorbix/directory/watch.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fd_util.h"
#include "sorbix/common/assert.h"
#include "sorbix/common/crc32.h"
#include "sorbix/common/log.h"
#include "sorbix/common/service_thread.h"
#include "sorbix/common/thread_name.h"
#include "sorbix/common/utf8.h"

namespace sorbix::directory {
namespace {

constexpr std::string_view kRouterTarget = "sorbix::directory::watch_event_router";
constexpr std::string_view kWatcherTarget = "sorbix::directory::file_watcher";

// The callback list whose broadcast this thread is running, if any: a
// watcher released from inside one of its own callbacks must not wait for
// that broadcast to end.
thread_local const WatchCallbackList* t_broadcasting = nullptr;

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
  auto strong = std::make_shared<const WatchCallback>(std::move(callback));
  std::lock_guard lock(mutex_);
  callbacks_.push_back(strong);
  return WatchHandle(std::move(strong));
}

std::size_t WatchCallbackList::size() const {
  std::lock_guard lock(mutex_);
  return callbacks_.size();
}

FutureResult<void> WatchCallbackList::broadcast() {
  std::vector<std::shared_ptr<const WatchCallback>> live;
  {
    std::lock_guard lock(mutex_);
    std::size_t i = 0;
    while (i < callbacks_.size()) {
      if (auto cb = callbacks_[i].lock()) {
        live.push_back(std::move(cb));
        ++i;
      } else {
        callbacks_[i] = std::move(callbacks_.back());
        callbacks_.pop_back();
      }
    }
  }
  auto [future, done] = FutureResult<void>::create("One of the callback panicked.");
  if (live.empty()) {
    done.send({});
    return std::move(future);
  }
  try {
    std::thread worker([this, callbacks = std::move(live), done = std::move(done)]() mutable {
      sorbix::set_current_thread_name("watch-callbacks");
      t_broadcasting = this;
      try {
        for (auto& cb : callbacks) {
          (*cb)();
          cb.reset();
        }
      } catch (...) {
        LOG_ERROR(kRouterTarget, "A watch callback failed: {}", what_of(std::current_exception()));
        // Release the callbacks first, then the sender unsent: the waiter
        // learns that the broadcast did not finish, and by then no copy of a
        // dropped callback is alive here.
        callbacks.clear();
        ResultSender<void> unsent = std::move(done);
        return;
      }
      callbacks.clear();
      done.send({});
    });
    worker.detach();
  } catch (const std::system_error& e) {
    LOG_ERROR(kRouterTarget, "Failed to spawn thread to call watch callbacks. Cause: {}", e.what());
  }
  return std::move(future);
}

struct FileWatcher::Shared {
  std::filesystem::path path;
  std::chrono::milliseconds interval;
  WatchCallbackList callbacks;
  std::atomic<int> state{0};
  std::mutex wake_mutex;
  std::condition_variable wake;
  // Last, so that it goes first. The poll holds the watcher's state until it
  // returns: when it drops the last reference itself, the thread is let go
  // instead of joined.
  sorbix::ServiceThread poller;
};

FileWatcher::FileWatcher(std::filesystem::path path, std::chrono::milliseconds poll_interval)
    : shared_(std::make_shared<Shared>()) {
  shared_->path = std::move(path);
  shared_->interval = poll_interval;
}

FileWatcher::~FileWatcher() {
  shared_->state.store(2);
  {
    // Under the lock: the poll checks the state under it before it waits.
    std::lock_guard lock(shared_->wake_mutex);
    shared_->wake.notify_all();
  }
  // Join the polling thread (and so a broadcast it waits on), so that no
  // reload outlives the watcher - at process exit it would run while static
  // objects are destroyed. Released from inside one of its own callbacks,
  // the watcher cannot wait for that broadcast: the poll then ends by itself
  // once the callback returns.
  if (t_broadcasting == &shared_->callbacks) return;
  shared_->poller.join();
}

int FileWatcher::state() const noexcept { return shared_->state.load(); }

WatchHandle FileWatcher::watch(WatchCallback callback, std::optional<std::uint32_t> seen_checksum) {
  // Held to the end: the first poll may run a callback that drops this
  // watcher before the thread's handle is stored.
  std::shared_ptr<Shared> shared = shared_;
  WatchHandle handle = shared->callbacks.subscribe(std::move(callback));
  int expected = 0;
  if (shared->state.compare_exchange_strong(expected, 1)) {
    try {
      shared->poller = sorbix::ServiceThread("thread-sorbix-meta-file-watcher", [shared, seen_checksum]() mutable {
        run(std::move(shared), seen_checksum);
      });
    } catch (const std::system_error&) {
      sorbix::panic("Failed to spawn meta file watcher thread");
    }
  }
  return handle;
}

void FileWatcher::run(std::shared_ptr<Shared> shared, std::optional<std::uint32_t> last) {
  while (shared->state.load() == 1) {
    if (auto crc = compute_checksum(shared->path); crc && (!last || *last != *crc)) {
      LOG_INFO(kWatcherTarget, "Meta file {} was modified", debug_path(shared->path));
      (void)shared->callbacks.broadcast().wait();
      last = *crc;
    }
    std::unique_lock lock(shared->wake_mutex);
    shared->wake.wait_for(lock, shared->interval, [&] { return shared->state.load() != 1; });
  }
}

io::Result<std::uint32_t> FileWatcher::compute_checksum(const std::filesystem::path& path) {
  detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    auto err = io::IoError::from_errno(errno);
    LOG_WARN(kWatcherTarget, "Failed to open meta file {}: {}", debug_path(path), err.debug());
    return std::unexpected(std::move(err));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::IoError::from_errno(errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return checksum_of(bytes);
}

io::Result<std::uint32_t> FileWatcher::checksum_of(std::span<const std::uint8_t> bytes) {
  Crc32Hasher hasher;
  while (!bytes.empty()) {
    const auto* newline = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), '\n', bytes.size()));
    std::size_t len = newline ? static_cast<std::size_t>(newline - bytes.data()) : bytes.size();
    const std::size_t consumed = newline ? len + 1 : len;
    if (newline && len > 0 && bytes[len - 1] == '\r') --len;
    const auto line = bytes.first(len);
    if (!utf8::is_valid(line)) {
      return std::unexpected(io::IoError(io::ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    }
    hasher.update(line);
    bytes = bytes.subspan(consumed);
  }
  return hasher.finalize();
}

}  // namespace sorbix::directory
