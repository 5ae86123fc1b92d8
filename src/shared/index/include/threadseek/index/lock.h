#pragma once
// The index lock: an advisory whole-file lock (flock) on index.lock in the
// cache folder, shared for readers of the index and exclusive for writers.
// Nobody waits for it: a lock held elsewhere fails at once with an error whose
// cause is IndexBusy, which callers test by type and treat as "skip".
//
// Every acquisition opens the file anew (close-on-exec), so two IndexLock
// values of one process exclude each other like two processes do, and a
// process that replaces its image drops its lock.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fmt/core.h>

#include "threadseek/base/config.h"
#include "threadseek/base/error.h"

namespace threadseek {

enum class LockKind : std::uint8_t { Shared = 0, Exclusive = 1 };

// "Shared" or "Exclusive".
std::string_view lock_kind_name(LockKind kind) noexcept;

// The cause of an acquisition refused because another open of the lock file
// holds it. `lock_type` is the kind that was asked for.
struct IndexBusy {
  LockKind lock_type;
  // "another process holds the {} index lock"
  std::string display() const;
};

// A guard: the lock is held while the value lives, so a value that is not
// kept (a discarded result, or one bound only for the length of a statement)
// releases it at once. Bind it to a name for the scope that needs it.
class [[nodiscard]] IndexLock {
 public:
  // Takes the lock without waiting, with the process-wide settings (or the
  // given ones). Creates the lock file's folder and the file when missing;
  // with locking disabled it stops there and takes no OS lock.
  [[nodiscard]] static Result<IndexLock> acquire(LockKind kind);
  [[nodiscard]] static Result<IndexLock> acquire(LockKind kind, const Config& config);

  // True when a shared lock could be taken and given back at once.
  static bool probe_shared();
  static bool probe_shared(const Config& config);

  IndexLock(IndexLock&& other) noexcept;
  IndexLock& operator=(IndexLock&& other) noexcept;
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;
  // Releases the lock and closes the file, as release() does.
  ~IndexLock();

  // Unlocks the file (a failure is logged, never returned) and closes it, so
  // a holder can give the lock back before its scope ends. Does nothing when
  // already released; with locking disabled it only closes the file.
  void release() noexcept;

  LockKind kind() const noexcept { return kind_; }

 private:
  IndexLock(int fd, LockKind kind, bool locked) noexcept : fd_(fd), kind_(kind), locked_(locked) {}

  int fd_ = -1;
  LockKind kind_ = LockKind::Shared;
  bool locked_ = false;  // false when locking is disabled in the settings
};

}  // namespace threadseek

template <>
struct fmt::formatter<threadseek::LockKind> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(threadseek::LockKind kind, format_context& ctx) const {
    const std::string_view name = threadseek::lock_kind_name(kind);
    return std::copy(name.begin(), name.end(), ctx.out());
  }
};
