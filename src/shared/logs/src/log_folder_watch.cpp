#include "threadseek/logs/discovery.h"
#include "threadseek/logs/log_folder_watch.h"

#include "discovery_internal.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "sorbix/common/try.h"

namespace threadseek {
using namespace discovery_internal;

namespace {

constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// After a failure to set a watch, calls walk the tree for this long before
// trying again.
constexpr std::int64_t kWatchRetrySeconds = 60;

std::int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Sets a watch on each folder the walk opens, through the open descriptor, so
// the watch is on the very folder that is listed.
class LogFolderWatch::Hook final : public FolderHook {
 public:
  explicit Hook(int inotify_fd) : inotify_fd_(inotify_fd) {}
  void opened(const std::string& path, int fd) override {
    if (failed_.load(std::memory_order_relaxed)) return;
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    const int wd = ::inotify_add_watch(inotify_fd_, self.c_str(), kFolderEvents);
    if (wd < 0) {
      failed_.store(true, std::memory_order_relaxed);
      return;
    }
    std::lock_guard lock(mutex_);
    folders_[wd] = path;
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  std::map<int, std::string> take() { return std::move(folders_); }

 private:
  int inotify_fd_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::map<int, std::string> folders_;
};

LogFolderWatch::LogFolderWatch(const Config& config) : config_(config) {}

LogFolderWatch::~LogFolderWatch() { drop_watch(); }

void LogFolderWatch::drop_watch() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);  // removes every watch with it
  inotify_fd_ = -1;
  folders_.clear();
  watching_ = false;
}

Result<void> LogFolderWatch::walk_again() {
  drop_watch();
  const bool want_watch = try_watch_ && (watch_failed_at_ == 0 || steady_seconds() - watch_failed_at_ >= kWatchRetrySeconds);
  std::optional<Hook> hook;
  if (want_watch) {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ >= 0) {
      hook.emplace(inotify_fd_);
    } else {
      watch_failed_at_ = steady_seconds();
    }
  }
  auto listing = list_conversation_logs(config_, hook ? &*hook : nullptr);
  ++walks_;
  ++generation_;
  if (!listing) {
    drop_watch();
    return std::unexpected(std::move(listing.error()));
  }
  // The model is made from the listing when the first event needs it: a
  // server that starts with a walk answers sooner, and one whose logs do not
  // change never makes it.
  model_.clear();
  model_made_ = false;
  listing_ = std::move(listing->logs);
  listing_stale_ = false;
  root_ = std::move(listing->root);
  root_dev_ = listing->outcome.root_dev;
  root_ino_ = listing->outcome.root_ino;
  const bool hard_links = std::any_of(listing_.begin(), listing_.end(), [](const DiscoveredLog& log) {
    return log.stat_error == 0 && log.links > 1;
  });
  try_watch_ = !listing->outcome.saw_link && !hard_links;
  if (!hook) return {};
  if (hook->failed()) watch_failed_at_ = steady_seconds();
  if (hook->failed() || !try_watch_ || !listing->outcome.opened) {
    drop_watch();
    return {};
  }
  folders_ = hook->take();
  watching_ = true;
  return {};
}

void LogFolderWatch::make_model() {
  if (model_made_) return;
  model_.clear();
  for (const DiscoveredLog& log : listing_) model_.emplace_hint(model_.end(), log.path, log);
  model_made_ = true;
}

bool LogFolderWatch::refresh_log(const std::string& path) {
  make_model();
  struct stat info {};
  if (::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    if (model_.erase(path) > 0) listing_stale_ = true;
    return true;
  }
  if (S_ISLNK(info.st_mode) || S_ISDIR(info.st_mode)) return false;  // only a walk follows these
  if (!S_ISREG(info.st_mode)) {
    if (model_.erase(path) > 0) listing_stale_ = true;  // pipes and devices are never logs
    return true;
  }
  if (info.st_nlink > 1) return false;
  DiscoveredLog log;
  log.path = path;
  log.size = static_cast<std::uint64_t>(info.st_size);
  log.modified = info.st_mtim;
  log.links = info.st_nlink;
  auto [at, added] = model_.try_emplace(path, log);
  if (!added) {
    if (at->second == log) return true;
    at->second = std::move(log);
  }
  listing_stale_ = true;
  return true;
}

bool LogFolderWatch::apply_events() {
  // The projects folder itself must still be the one watched.
  struct stat root_info {};
  if (::stat(root_.c_str(), &root_info) != 0 || root_info.st_dev != root_dev_ || root_info.st_ino != root_ino_) {
    return false;
  }
  alignas(struct inotify_event) char buffer[65536];
  std::set<std::string> touched;
  for (;;) {
    const ssize_t got = ::read(inotify_fd_, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return false;
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      struct inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_ISDIR)) != 0) {
        return false;  // lost events, or a folder came, went or changed: walk again
      }
      auto folder = folders_.find(event.wd);
      if (folder == folders_.end() || event.len == 0) return false;
      const std::string_view entry(name, ::strnlen(name, event.len));
      std::string path = join(folder->second, entry);
      if (entry.ends_with(kExtension)) {
        touched.insert(std::move(path));
      } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        // Not a log by its name, but a link here could lead to a folder of logs.
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return false;
      }
    }
  }
  for (const std::string& path : touched) {
    if (!refresh_log(path)) return false;
  }
  return true;
}

Result<std::span<const DiscoveredLog>> LogFolderWatch::logs() {
  if (!watching_ || !apply_events()) {
    SORBIX_TRY(walk_again());
    return std::span<const DiscoveredLog>(listing_);
  }
  if (listing_stale_) {
    listing_.clear();
    listing_.reserve(model_.size());
    for (const auto& [path, log] : model_) listing_.push_back(log);
    listing_stale_ = false;
    ++generation_;
  }
  return std::span<const DiscoveredLog>(listing_);
}

}  // namespace threadseek
