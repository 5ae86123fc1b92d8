#pragma once
// Finding the assistant's conversation logs: every "*.jsonl" file below the
// "projects" folder and the newest one. The lookup of a session's log is in
// session_lookup.h, the walk's record of listed folders in listed_folders.h,
// and the watched listing of a long-running process in log_folder_watch.h.
//
// The walk takes the projects folder literally (characters such as "[" or "*"
// in its path have no special meaning), visits hidden entries too, lists each
// folder's entries in byte order and goes depth-first, so a folder's logs and
// sub-folders come in the order of their names. Links to files and to
// folders are followed wherever they lead (a project moved to another disk
// and linked back is walked), except a link to a folder on the walk's current
// path (a loop), to the projects folder or to a folder above it ("/", the
// home folder: the walk would go through the whole file system); those are
// compared by device and inode and each is reported once per process at
// warning level.
// Only regular files (after following links) are listed. A folder that cannot
// be read is left out and reported once (again only after a walk could list
// it), one warning per walk, which take_walk_reports also hands on. The
// folders are walked on up to 8 threads.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "threadseek/base/config.h"
#include "threadseek/base/error.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/path_order.h"

namespace threadseek {

class ListedFolders;  // listed_folders.h

// One log as a walk found it, with what its metadata (links followed) gave.
struct DiscoveredLog {
  std::string path;
  int stat_error = 0;  // errno of reading the metadata; 0 when the fields hold
  std::uint64_t size = 0;
  timespec modified{};
  std::uint64_t links = 0;  // hard links to the file
  // The file's identity and change time: with its size and modification
  // time, what tells that its bytes were not written since a pass read them
  // (any write sets the change time, which cannot be set back).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  timespec changed{};

  // Fills the metadata fields from `info`.
  void take_metadata(const struct stat& info) noexcept;
  // The identity its metadata fields give.
  FileIdentity identity() const noexcept {
    return FileIdentity{.dev = static_cast<dev_t>(device),
                        .ino = static_cast<ino_t>(inode),
                        .size = static_cast<off_t>(size),
                        .mtime = modified,
                        .ctime = changed};
  }

  bool operator==(const DiscoveredLog& o) const {
    return path == o.path && stat_error == o.stat_error && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec && links == o.links &&
           device == o.device && inode == o.inode && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

// Told of each folder a walk opens (the projects folder first), before its
// entries are listed. Runs on the walk's threads.
class FolderHook {
 public:
  virtual ~FolderHook() = default;
  virtual void opened(const std::string& path, int fd) = 0;
};

// What a walk met besides logs.
struct WalkOutcome {
  bool opened = false;       // the projects folder could be opened
  int root_error = 0;        // else the errno of opening it
  dev_t root_dev = 0;        // the projects folder's identity, when opened
  ino_t root_ino = 0;
  bool saw_link = false;     // a symbolic link (or an entry of unknown type) was met
  std::size_t unreadable = 0;  // folders that could not be listed
  std::size_t unlisted = 0;    // folders taken from a record of listed folders instead of being listed
};


// The logs below the projects folder with their metadata, read on the walk's
// threads: one walk serves the newest-log lookup and the staleness count.
// With `remembered`, the walk uses and then updates that record of folders
// (and gives the same listing); a walk with a folder hook lists every folder
// (the hook is told of each), and only updates the record.
struct LogListing {
  std::filesystem::path root;
  std::vector<DiscoveredLog> logs;  // walk order
  WalkOutcome outcome;
};
Result<LogListing> list_conversation_logs(const Config& config, FolderHook* on_folder = nullptr,
                                          ListedFolders* remembered = nullptr);

// The index of the newest log by modification time: a log whose metadata
// could not be read never replaces one that has a time, and on a tie the
// later one in walk order wins. None for no logs.
std::optional<std::size_t> newest_log(std::span<const DiscoveredLog> logs);

// The listing with each log's metadata read again now (links followed), for
// a pass that must see every change: also one that no folder event tells of,
// a write through a hard link outside the watched folders or through a
// shared mapping of the file.
std::vector<DiscoveredLog> restat_logs(std::span<const DiscoveredLog> logs);
// One log's metadata read now, as a walk reads it.
DiscoveredLog stat_log(std::string path);

// Whether the file system of `fd` is a local one, whose times are set by
// every change as it happens. A network file system may answer a stat from
// what it cached a while ago, and what a FUSE file system does is its own:
// their folders are always listed, and their times prove nothing finer than
// seconds.
bool local_file_system(int fd);


// The texts of the warnings the walks of this process gave about unreadable
// paths since the last call, for a front end that shows no warnings.
std::vector<std::string> take_walk_reports();

// The logs below projects_dir(), in walk order. A missing projects folder
// gives an empty list; only the path lookup fails.
Result<std::vector<std::filesystem::path>> discover_conversation_files();
Result<std::vector<std::filesystem::path>> discover_conversation_files(const Config& config);

// The log with the latest modification time (the later one in walk order on
// a tie); none when there is none or anything fails.
std::optional<std::filesystem::path> find_newest_conversation_file();
std::optional<std::filesystem::path> find_newest_conversation_file(const Config& config);


// The text with every occurrence of the home folder replaced by "~", made
// safe for a terminal (control characters become U+FFFD). "" and "unknown"
// come back unchanged.
std::string display_path(std::string_view path);

}  // namespace threadseek
