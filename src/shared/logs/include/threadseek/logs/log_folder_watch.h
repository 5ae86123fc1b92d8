#pragma once
// The listing of the logs a long-running process keeps current through inotify.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "threadseek/base/config.h"
#include "threadseek/base/error.h"
#include "threadseek/base/path_order.h"
#include "threadseek/logs/discovery.h"

namespace threadseek {

// The logs below the projects folder for a long-running process: the first
// call walks the tree and watches every folder in it (inotify), and the
// process's mount table; later calls read the folders' events and read again
// the metadata of just the logs they name, so a call where nothing changed
// makes three system calls. The listing is always the one a fresh walk would
// give: whenever the watch cannot follow the tree exactly, each call walks it
// whole - after an overflow of the event queue, when a watch cannot be set,
// when a folder is added, removed, renamed or its rights changed, when the
// projects folder is replaced, when a file system is mounted or unmounted at
// or below it (a mount hides the watched folder without an event of its
// own), and while the tree holds symbolic links or logs with several hard
// links (whose changes can happen where no watched folder sees them).
class LogFolderWatch {
 public:
  explicit LogFolderWatch(const Config& config);
  ~LogFolderWatch();
  LogFolderWatch(const LogFolderWatch&) = delete;
  LogFolderWatch& operator=(const LogFolderWatch&) = delete;

  // The logs now, in walk order; valid until the next call. Fails as
  // list_conversation_logs does.
  Result<std::span<const DiscoveredLog>> logs();
  // Changes whenever the listing given by logs() may have changed.
  std::uint64_t generation() const noexcept { return generation_; }
  // Whether the last call was answered from the watch.
  bool watching() const noexcept { return watching_; }
  // Full walks made so far (for tests and benchmarks).
  std::uint64_t walks() const noexcept { return walks_; }

 private:
  class Hook;

  Result<void> walk_again();
  // Whether no mount at or below the projects folder came or went since
  // the last walk; false also when the mount table cannot be read.
  bool mounts_unchanged();
  // Applies the queued events; false when the listing must be walked again.
  bool apply_events();
  // Reads again the log at `path` the way the walk lists it; false when the
  // watch cannot follow what it found.
  bool refresh_log(const std::string& path);
  // Fills model_ from listing_ unless it holds it already.
  void make_model();
  void drop_watch();

  const Config& config_;
  int inotify_fd_ = -1;
  bool watching_ = false;
  bool try_watch_ = true;               // the last walk left nothing the watch cannot follow
  std::int64_t watch_failed_at_ = 0;    // steady-clock seconds of the last failure to set a watch
  std::map<int, std::string> folders_;  // watch descriptor -> folder path
  int mounts_fd_ = -1;                  // the mount table, while watching
  std::string mounts_;                  // its lines at or below real_root_ at the last walk
  std::string real_root_;               // the projects folder with its links resolved
  std::filesystem::path root_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  std::map<std::string, DiscoveredLog, PathTextLess> model_;  // listing_ by path, once an event needed it
  bool model_made_ = false;
  std::vector<DiscoveredLog> listing_;
  bool listing_stale_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t walks_ = 0;
};

}  // namespace threadseek
