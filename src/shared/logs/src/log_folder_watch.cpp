#include "threadseek/logs/discovery.h"
#include "threadseek/logs/log_folder_watch.h"

#include "discovery_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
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

// A mount over a watched folder hides it without an event of its own: the
// process's mount table tells instead (poll gives POLLPRI once it changed).
constexpr const char* kMountTable = "/proc/self/mountinfo";

// The whole mount table read from the start; none when it cannot be read.
std::optional<std::string> read_mount_table(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string table;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return table;
    table.append(buffer, static_cast<std::size_t>(got));
  }
}

// The mount point of a line of the mount table (its fifth field), with the
// table's octal escapes of space, tab, newline and backslash undone.
std::string mount_point(std::string_view line) {
  for (int field = 0; field < 4; ++field) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line.remove_prefix(space + 1);
  }
  line = line.substr(0, line.find(' '));
  std::string point;
  point.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 3 < line.size()) {
      const auto octal = [&](std::size_t k) { return line[i + k] >= '0' && line[i + k] <= '7'; };
      const auto digit = [&](std::size_t k) { return line[i + k] - '0'; };
      if (octal(1) && octal(2) && octal(3)) {
        point.push_back(static_cast<char>((digit(1) << 6) | (digit(2) << 3) | digit(3)));
        i += 3;
        continue;
      }
    }
    point.push_back(line[i]);
  }
  return point;
}

// The lines of `table` whose mount point is `root` or lies below it.
std::string mounts_at_or_below(std::string_view table, std::string_view root) {
  std::string kept;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    const std::string point = mount_point(line);
    const std::string_view rest = std::string_view(point).substr(std::min(point.size(), root.size()));
    if (std::string_view(point).starts_with(root) &&
        (rest.empty() || rest.front() == '/' || (!root.empty() && root.back() == '/'))) {
      kept.append(line);
      kept.push_back('\n');
    }
  }
  return kept;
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
  if (mounts_fd_ >= 0) ::close(mounts_fd_);
  mounts_fd_ = -1;
  mounts_.clear();
  folders_.clear();
  watching_ = false;
}

bool LogFolderWatch::mounts_unchanged() {
  pollfd changed{.fd = mounts_fd_, .events = POLLPRI, .revents = 0};
  const int ready = ::poll(&changed, 1, 0);
  if (ready == 0) return true;
  if (ready < 0 || (changed.revents & POLLPRI) == 0) return false;
  // Some mount changed: only one at or below the projects folder changes
  // what a walk finds there (one above it replaces the folder, which the
  // check of its identity sees).
  const std::optional<std::string> table = read_mount_table(mounts_fd_);
  return table && mounts_at_or_below(*table, real_root_) == mounts_;
}

Result<void> LogFolderWatch::walk_again() {
  drop_watch();
  const bool want_watch = try_watch_ && (watch_failed_at_ == 0 || steady_seconds() - watch_failed_at_ >= kWatchRetrySeconds);
  std::optional<Hook> hook;
  std::optional<std::string> table;
  if (want_watch) {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The mount table is read before the walk: a mount made during it
    // changes the table again, and the next call walks.
    mounts_fd_ = ::open(kMountTable, O_RDONLY | O_CLOEXEC);
    if (mounts_fd_ >= 0) table = read_mount_table(mounts_fd_);
    if (inotify_fd_ >= 0 && table) {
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
  if (!hook) {
    drop_watch();
    return {};
  }
  if (hook->failed()) watch_failed_at_ = steady_seconds();
  if (hook->failed() || !try_watch_ || !listing->outcome.opened) {
    drop_watch();
    return {};
  }
  // The table names mount points by their real paths.
  char* real = ::realpath(root_.c_str(), nullptr);
  real_root_ = real != nullptr ? real : root_.native();
  std::free(real);
  mounts_ = mounts_at_or_below(*table, real_root_);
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
  log.take_metadata(info);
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
  if (!watching_ || !mounts_unchanged() || !apply_events()) {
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
