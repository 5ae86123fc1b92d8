#pragma once
// Data syncs of finished index files, made together at the next commit point.
//
// A segment's files are finished one after another, and a data sync of each
// on its own costs a journal commit of the file system per file. None of them
// needs to be durable before the meta.json that names them is: a file that no
// durable meta.json names is garbage after a crash either way. So a finished
// file's writeback is started and its descriptor kept here; the replacement
// of meta.json (and every folder sync) first syncs every kept file. Their
// writeback started together, so the first sync commits the journal for all
// of them and the others find their data already on the device.
//
// A sync that fails is remembered: every later commit point of the folder
// fails with that error, since the file it lost may be named by any later
// meta.json of this process. So is a failed sync of a file synced alone
// (the engine's record of its files).

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "sorbix/common/io_error.h"

namespace sorbix::directory::detail {

// What the folder's writes do, in the order they happen, for tests that check
// the order of data syncs, renames and folder syncs. No hook is set outside
// such tests.
enum class FileEvent {
  Create,      // a new file (open_write, or an atomic write's temporary)
  DataSync,    // the file's data is on the device
  Rename,      // `path` was renamed to `target`
  FolderSync,  // the folder's entries are on the device
  Unlink,      // the name was removed
};
using FileEventHook = void (*)(FileEvent event, const std::filesystem::path& path,
                               const std::filesystem::path& target);
// Returns the previous hook.
FileEventHook set_file_event_hook(FileEventHook hook) noexcept;
void report_file_event(FileEvent event, const std::filesystem::path& path,
                       const std::filesystem::path& target = {}) noexcept;

// Starts writing the file's dirty pages to the device without waiting.
void start_writeback(int fd) noexcept;

// Whether a sync of a file in `folder` waits for a device: false for the
// file systems held in memory (tmpfs, ramfs), true otherwise and when the
// folder cannot be examined.
bool syncs_wait_for_a_device(const std::filesystem::path& folder) noexcept;

class DeferredSyncs {
 public:
  // Beyond this many kept files the kept ones are synced at once, so the
  // descriptors a long run between commits keeps stay few.
  static constexpr std::size_t kMaxKept = 64;

  // `together`: the kept files are synced on several threads at once, which
  // pays where a sync waits for a device; where it does not (a folder in
  // memory) the threads would cost more than the syncs, which are then made
  // one after the other.
  explicit DeferredSyncs(bool together = true) noexcept : together_(together) {}
  DeferredSyncs(const DeferredSyncs&) = delete;
  DeferredSyncs& operator=(const DeferredSyncs&) = delete;
  ~DeferredSyncs();

  // Takes the finished file's descriptor (closing it in every case).
  io::Status keep(int fd, std::filesystem::path path);
  // Syncs every kept file's data, then `extra` (a descriptor that stays
  // open, or -1); the first failure is returned, and remembered for every
  // later call.
  io::Status sync_all(int extra = -1);
  // Syncs the data of one file at once, the kept ones staying kept (a
  // replacement whose folder entry needs no sync of its own); a failure is
  // returned, and remembered as a kept file's is: the disk lost data this
  // process wrote, which any later commit point would claim durable.
  io::Status sync_alone(int fd, const std::filesystem::path& path);

 private:
  struct Kept {
    int fd;
    std::filesystem::path path;
  };
  io::Status sync_locked(int extra);

  const bool together_;
  std::mutex mutex_;
  std::vector<Kept> kept_;
  std::optional<io::IoError> failed_;
};

}  // namespace sorbix::directory::detail
