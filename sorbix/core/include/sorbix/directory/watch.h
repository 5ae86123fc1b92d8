#pragma once
// Callbacks run when a watched file changes, and the polling thread that
// watches `meta.json` of an index folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sorbix/common/error.h"
#include "sorbix/common/future_result.h"
#include "sorbix/common/io_error.h"

namespace sorbix::directory {

using WatchCallback = std::function<void()>;

// Owns one registered callback: the list keeps only a weak reference, so
// dropping the handle unregisters the callback.
class WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<const WatchCallback> callback) noexcept
      : callback_(std::move(callback)) {}
  // A handle that holds no callback.
  static WatchHandle empty() { return WatchHandle(); }
  bool is_empty() const noexcept { return callback_ == nullptr; }

 private:
  std::shared_ptr<const WatchCallback> callback_;
};

class WatchCallbackList {
 public:
  WatchHandle subscribe(WatchCallback callback);
  // Runs every live callback, in order, on a short-lived "watch-callbacks"
  // thread; dead entries are dropped. The result's wait() succeeds once the
  // callbacks ran to the end, or yields SystemError "One of the callback
  // panicked." when their thread ended without finishing: an exception
  // thrown by a callback ends that broadcast (later callbacks are skipped),
  // is logged, and never ends the process.
  FutureResult<void> broadcast();

  // Number of entries, live or not yet pruned.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<const WatchCallback>> callbacks_;
};

// Polls one file by checksum and broadcasts when it changes (and once after
// the first successful read, unless the first subscriber told the checksum of
// the content it already holds). The polling thread starts with the first
// `watch` call; releasing the watcher wakes it and waits until it (and the
// broadcast it may be waiting on) has ended, so no callback outlives the
// watcher. Released from inside one of its own callbacks, it does not wait:
// the polling thread then ends by itself once that callback returns.
class FileWatcher {
 public:
  static constexpr std::chrono::milliseconds kDefaultPollInterval{500};

  explicit FileWatcher(std::filesystem::path path,
                       std::chrono::milliseconds poll_interval = kDefaultPollInterval);
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  ~FileWatcher();

  // `seen_checksum`: the checksum of the content the subscriber has already
  // read. When this call starts the polling thread, the thread takes it as
  // the last checksum, so an unchanged file is not reported; a thread that
  // already runs keeps its own.
  WatchHandle watch(WatchCallback callback, std::optional<std::uint32_t> seen_checksum = std::nullopt);

  // CRC-32 of the file's lines joined without their line endings ("\n" or
  // "\r\n"), so changes of line endings alone are not seen.
  static io::Result<std::uint32_t> compute_checksum(const std::filesystem::path& path);
  // The same checksum of bytes already read.
  static io::Result<std::uint32_t> checksum_of(std::span<const std::uint8_t> bytes);

  // Watcher state: 0 not started, 1 running, 2 stopped.
  int state() const noexcept;

 private:
  struct Shared;
  static void run(std::shared_ptr<Shared> shared, std::optional<std::uint32_t> last);
  std::shared_ptr<Shared> shared_;
};

}  // namespace sorbix::directory
