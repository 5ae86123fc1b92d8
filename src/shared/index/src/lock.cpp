/*
 * Guards the index with a non-blocking advisory flock on a lock file, held for as long as an
 * IndexLock object lives. Acquiring prepares the folder, opens the file and takes the lock; the
 * descriptor then passes by move from object to object until the last owner unlocks and closes it.
 * With locking disabled, the same path yields an object that holds an open file but no lock.
 */
#include "threadseek/index/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"

namespace threadseek {
namespace {

constexpr const char* kLogTarget = "threadseek::shared::lock";

}  // namespace

std::string_view lock_kind_name(LockKind kind) noexcept {
  return kind == LockKind::Exclusive ? "Exclusive" : "Shared";
}

std::string IndexBusy::display() const {
  return fmt::format("another process holds the {} index lock", lock_type);
}

Result<IndexLock> IndexLock::acquire(LockKind kind) { return acquire(kind, Config::get()); }

Result<IndexLock> IndexLock::acquire(LockKind kind, const Config& config) {
  SORBIX_ASSIGN_OR_RETURN(auto path, lock_file_path(config));
  if (const auto folder = path.parent_path(); !folder.empty()) {
    SORBIX_TRY(create_private_folders(folder));
  }

  const bool enabled = config.locking.enabled;
  if (enabled) LOG_DEBUG(kLogTarget, "Attempting to acquire {} lock on {}", kind, path_display(path));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return std::unexpected(os_error(errno));
  if (!enabled) return IndexLock(fd, kind, false);

  int rc;
  // LOCK_NB makes a conflicting holder show up as EWOULDBLOCK instead of a wait; a signal (EINTR)
  // just repeats the call.
  do {
    rc = ::flock(fd, (kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    std::string context = fmt::format("acquiring {} lock on {}", kind, path_display(path));
    if (error == EWOULDBLOCK) {
      const IndexBusy busy{kind};
      return std::unexpected(Error::with_cause(busy, busy.display()).context(std::move(context)));
    }
    return std::unexpected(os_error(error).context(std::move(context)));
  }
  LOG_INFO(kLogTarget, "Acquired {} lock on index", kind);
  return IndexLock(fd, kind, true);
}

bool IndexLock::probe_shared() { return probe_shared(Config::get()); }

// The temporary lock is dropped before returning, so true describes a moment already past. False
// covers folder and open errors as well as a busy lock.
bool IndexLock::probe_shared(const Config& config) { return acquire(LockKind::Shared, config).has_value(); }

IndexLock::IndexLock(IndexLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), kind_(other.kind_), locked_(std::exchange(other.locked_, false)) {}

IndexLock& IndexLock::operator=(IndexLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far, whose descriptor would otherwise leak when overwritten.
    release();
    fd_ = std::exchange(other.fd_, -1);
    kind_ = other.kind_;
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

IndexLock::~IndexLock() { release(); }

// A moved-from or already released object has fd_ -1 and returns at once, so repeated calls do
// nothing.
void IndexLock::release() noexcept {
  if (fd_ < 0) return;
  if (locked_) {
    // Unlocks explicitly because close alone would leave the lock in place while a forked child
    // still has a copy of the descriptor.
    if (::flock(fd_, LOCK_UN) != 0) {
      const std::error_code code(errno, std::generic_category());
      LOG_ERROR(kLogTarget, "Failed to release {} lock on index: {} (os error {})", kind_, code.message(),
                code.value());
    } else {
      LOG_DEBUG(kLogTarget, "Released {} lock on index", kind_);
    }
  }
  ::close(fd_);
  fd_ = -1;
  locked_ = false;
}

}  // namespace threadseek
