#pragma once
// Finding the assistant's conversation logs: every "*.jsonl" file below the
// "projects" folder, the newest one, the one of a session id, and the path at
// which a session's file is expected.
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
// be read is left out and reported once per process, one error-level line per
// walk. The folders are walked on up to 8 threads.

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
#include "threadseek/base/path_order.h"

namespace threadseek {

// One log as a walk found it, with what its metadata (links followed) gave.
struct DiscoveredLog {
  std::string path;
  int stat_error = 0;  // errno of reading the metadata; 0 when the fields hold
  std::uint64_t size = 0;
  timespec modified{};
  std::uint64_t links = 0;  // hard links to the file

  bool operator==(const DiscoveredLog& o) const {
    return path == o.path && stat_error == o.stat_error && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec && links == o.links;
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

// What walks learned of the folders they listed, kept from one process to
// the next ("listed-folders" in the cache folder, docs/formats/cache-folder.md),
// so that a walk does not list again a folder that cannot have changed: one
// whose device, inode, modification and change times are those it had when it
// was listed. Adding, removing or renaming an entry sets a folder's
// modification time, and setting that time by hand sets its change time, so
// such a folder holds the same entries: its logs are only stat'ed (for their
// size and time) and its sub-folders checked the same way, by their own
// times. A folder is remembered only when it was listed from its real name
// (not through a link), holds nothing but logs and folders (no links, no
// entries of unknown type: those are looked at by every walk), and neither of
// its times was within 2 s of the walk (a change in the same tick of the
// clock as the listing would leave its times as they were). Anything else is
// listed as by a walk without a record, and so is every folder of a projects
// folder that is not on a local file system (a network file system may
// answer from what it cached), or that lies on another file system below it.
class ListedFolders {
 public:
  ListedFolders();
  ~ListedFolders();
  ListedFolders(ListedFolders&&) noexcept;
  ListedFolders& operator=(ListedFolders&&) noexcept;

  // The record in `file`; one that is missing, damaged, or made for another
  // projects folder gives an empty record (every folder is listed).
  static ListedFolders load(const std::filesystem::path& file);
  // The record's bytes, and back; decoding gives none for any text that is
  // not exactly what encode() writes.
  std::string encode() const;
  static std::optional<ListedFolders> decode(std::string_view text);
  // Replaces `file` in one step (mode 0600) when the last walk changed the
  // record; nothing otherwise.
  Result<void> save_if_changed(const std::filesystem::path& file);

  // Folders remembered; whether the last walk changed what is remembered.
  std::size_t size() const noexcept;
  bool changed() const noexcept;
  // Walks remember only folders whose times lie before this second (seconds
  // since 1970); by default 2 s before the walk starts. For tests, which
  // cannot wait for their folders to grow old.
  void trust_times_before(std::int64_t second) noexcept;

  struct State;
  State& state() noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
};
inline constexpr std::string_view kListedFoldersFileName = "listed-folders";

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

// The logs below the projects folder for a long-running process: the first
// call walks the tree and watches every folder in it (inotify); later calls
// read the folders' events and read again the metadata of just the logs they
// name, so a call where nothing changed makes three system calls. The
// listing is always the one a fresh walk would give: whenever the watch
// cannot follow the tree exactly, each call walks it whole - after an
// overflow of the event queue, when a watch cannot be set, when a folder is
// added, removed, renamed or its rights changed, when the projects folder is
// replaced, and while the tree holds symbolic links or logs with several hard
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

// The logs below projects_dir(), in walk order. A missing projects folder
// gives an empty list; only the path lookup fails.
Result<std::vector<std::filesystem::path>> discover_conversation_files();
Result<std::vector<std::filesystem::path>> discover_conversation_files(const Config& config);

// The log with the latest modification time (the later one in walk order on
// a tie); none when there is none or anything fails.
std::optional<std::filesystem::path> find_newest_conversation_file();
std::optional<std::filesystem::path> find_newest_conversation_file(const Config& config);

// The log named "{id}.jsonl", else the only log whose name (without its
// extension) begins with `id`; none when no log matches, and the error
// "session id '{}' matches {} files: {}" when several do.
Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id);
Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id, const Config& config);
// The same choice among `logs` (a listing in walk order, as LogFolderWatch
// keeps one), without a walk of its own.
Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id,
                                                              std::span<const DiscoveredLog> logs);

// DATA/projects/{project path with "/", "\" and "." made "-"}/{id}.jsonl;
// none when the data folder is unknown or the id could name another folder
// (it holds "/" or a NUL byte). The file is not checked.
std::optional<std::filesystem::path> session_file_path(std::string_view project_path,
                                                       std::string_view session_id);
std::optional<std::filesystem::path> session_file_path(std::string_view project_path,
                                                       std::string_view session_id,
                                                       const Config& config);

// The text with every occurrence of the home folder replaced by "~", made
// safe for a terminal (control characters become U+FFFD). "" and "unknown"
// come back unchanged.
std::string display_path(std::string_view path);

}  // namespace threadseek
