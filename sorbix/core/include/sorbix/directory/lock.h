#pragma once
// Lock files inside an index folder: advisory, exclusive, held while the
// DirectoryLock guard lives. The lock file itself is never deleted.

#include <filesystem>
#include <memory>

namespace sorbix::directory {

struct Lock {
  std::filesystem::path filepath;  // relative to the index folder
  bool is_blocking = false;        // wait for the holder instead of failing at once
};

// ".sorbix-writer.lock", non-blocking: at most one index writer per index.
const Lock& index_writer_lock();
// ".sorbix-meta.lock", blocking: reader reloads against garbage collection.
const Lock& meta_lock();

// What a directory implementation keeps alive while a lock is held.
class [[nodiscard]] DirectoryLockGuard {
 public:
  DirectoryLockGuard() = default;
  DirectoryLockGuard(const DirectoryLockGuard&) = delete;
  DirectoryLockGuard& operator=(const DirectoryLockGuard&) = delete;
  virtual ~DirectoryLockGuard() = default;
};

// Releasing it (destruction) releases the lock, so a value that is not kept
// releases it at once: bind it to a name for the scope that needs it.
class [[nodiscard]] DirectoryLock {
 public:
  DirectoryLock() = default;
  explicit DirectoryLock(std::unique_ptr<DirectoryLockGuard> guard) noexcept : guard_(std::move(guard)) {}
  DirectoryLock(DirectoryLock&&) noexcept = default;
  DirectoryLock& operator=(DirectoryLock&&) noexcept = default;

  void release() noexcept { guard_.reset(); }

 private:
  std::unique_ptr<DirectoryLockGuard> guard_;
};

}  // namespace sorbix::directory
