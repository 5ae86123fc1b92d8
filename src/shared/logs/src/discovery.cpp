#include "threadseek/logs/discovery.h"
#include "threadseek/logs/listed_folders.h"

#include "discovery_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/common/work_pool.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"
namespace threadseek {
using namespace discovery_internal;
namespace {

// Paths already reported (as unreadable, or as links not followed), so each
// is reported once per process - an unreadable one again only after a walk
// could list it.
class ReportedPaths {
 public:
  static ReportedPaths& instance() {
    static auto* paths = new ReportedPaths();  // never destroyed: walks may run late
    return *paths;
  }
  static ReportedPaths& links() {
    static auto* paths = new ReportedPaths();
    return *paths;
  }
  bool insert(const std::string& path) {
    std::lock_guard lock(mutex_);
    const bool added = paths_.insert(path).second;
    held_.store(!paths_.empty(), std::memory_order_relaxed);
    return added;
  }
  // Costs no lock while nothing is held, as in a walk of readable folders.
  void forget(const std::string& path) {
    if (!held_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    paths_.erase(path);
    held_.store(!paths_.empty(), std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
  std::atomic<bool> held_{false};
};

// The reports of the walks not yet taken by take_walk_reports.
std::mutex reports_mutex;
std::vector<std::string>& walk_reports() {
  static auto* reports = new std::vector<std::string>();  // never destroyed: walks may run late
  return *reports;
}

// Collects the unreadable entries of one walk and reports them when the walk
// ends, whichever way it ends: at warning level, and kept for the front end
// that shows no warnings.
class UnreadablePaths {
 public:
  explicit UnreadablePaths(std::string root) : root_(std::move(root)) {}
  UnreadablePaths(const UnreadablePaths&) = delete;
  UnreadablePaths& operator=(const UnreadablePaths&) = delete;
  ~UnreadablePaths() {
    if (!first_) return;
    const std::string root = terminal_safe_text(root_);
    std::string text = count_ == 1
                           ? fmt::format("Skipped one unreadable path under {}: {}", root, *first_)
                           : fmt::format("Skipped {} unreadable paths under {} (first: {})", count_, root, *first_);
    LOG_WARN(kLogTarget, "{}", text);
    const std::lock_guard lock(reports_mutex);
    walk_reports().push_back(std::move(text));
  }

  void record(const std::string& path, int errnum) {
    if (!ReportedPaths::instance().insert(path)) return;
    ++count_;
    if (!first_) {
      first_ = fmt::format("{}: {}", terminal_safe_text(path), std::error_code(errnum, std::generic_category()).message() +
                                                                    fmt::format(" (os error {})", errnum));
    }
  }

 private:
  std::string root_;
  std::uint64_t count_ = 0;
  std::optional<std::string> first_;
};

struct Entry {
  std::string name;
  unsigned char type;
};

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

// A folder a walk listed and remembers, with the bytes it names.
struct ListedFolder {
  RememberedFolder folder;
  std::string rel;
  std::string names;
  std::vector<RememberedEntry> entries;
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the folder `info` describes is still the one `known` remembers,
// with the same entries.
bool unchanged(const RememberedFolder& known, const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_dev == known.dev && info.st_ino == known.ino &&
         same_time(info.st_mtim, known.modified) && same_time(info.st_ctim, known.changed);
}

// What one part of a walk found, in walk order.
struct WalkFindings {
  std::vector<DiscoveredLog> logs;
  std::vector<std::pair<std::string, int>> unreadable;  // path, errno
  std::vector<std::string> links_not_followed;
  bool saw_link = false;  // a symbolic link was met (and followed or not)
  RememberedList remembered;  // the folders to remember, in walk order
  std::size_t reused = 0;     // of them, those taken from the record unlisted
  std::size_t listed = 0;     // of them, those listed by this walk
};

// The projects folder and every folder above it, by the names it was given
// and by its real path: a link to one of them would take the walk through
// the projects folder again or through whatever lies around it ("/", the
// home folder).
std::vector<FolderId> folders_around(const std::string& root_path, FolderId root) {
  std::vector<FolderId> ids{root};
  auto add_prefixes = [&](std::string_view path) {
    if (!path.starts_with('/')) return;
    for (std::size_t end = 0; end != std::string_view::npos; end = path.find('/', end + 1)) {
      const std::string prefix(end == 0 ? std::string_view("/") : path.substr(0, end));
      struct stat info {};
      if (::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      const FolderId id{info.st_dev, info.st_ino};
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  };
  add_prefixes(root_path);
  if (char* real = ::realpath(root_path.c_str(), nullptr)) {
    add_prefixes(real);
    std::free(real);
  }
  return ids;
}

}  // namespace

bool local_file_system(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2fc12fc1UL:  // ZFS
      return true;
    default:
      return false;
  }
}

namespace {

// A folder's times leave room for no change the listing could miss.
bool quiet_since(const struct stat& info, std::int64_t before) {
  return info.st_mtim.tv_sec < before && info.st_ctim.tv_sec < before;
}

// Seconds a folder's times must lie before a walk for the walk to remember
// it: a change made in the same tick of the file system's clock as the
// listing could leave them as they were.
constexpr std::int64_t kRacySeconds = 2;

constexpr std::size_t kListBuffer = 32768;

// Lists a folder's entries sorted by name; regular files other than logs are
// dropped at once. Returns the errno of a failed listing, else 0.
int list_folder(int fd, char* buffer, std::vector<Entry>& entries) {
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, kListBuffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t at = 0; at < got;) {
      struct dirent64 head;
      std::memcpy(&head, buffer + at, offsetof(struct dirent64, d_name));
      const char* name = buffer + at + offsetof(struct dirent64, d_name);
      at += head.d_reclen;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      const std::size_t length = ::strnlen(name, head.d_reclen);
      if (head.d_type == DT_REG && !std::string_view(name, length).ends_with(kExtension)) continue;
      entries.push_back({std::string(name, length), head.d_type});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return 0;
}


// Walks depth-first below one entry of a folder, with one open descriptor per
// level: sub-folders are opened relative to their parent and listed with
// getdents64, about four system calls a folder. Symbolic links are followed
// wherever they lead, except to a folder on the current path (a loop) or to
// the projects folder and the folders above it.
class SubtreeWalker {
 public:
  // `root_fd` is the projects folder, open at `root_path`.
  SubtreeWalker(const std::vector<FolderId>& around_root, const WalkOptions& options, int root_fd,
                const std::string& root_path)
      : around_root_(around_root),
        options_(options),
        buffer_(std::make_unique<char[]>(kListBuffer)),
        root_fd_(root_fd),
        prefix_(join(root_path, "x").size() - 1) {}
  SubtreeWalker(const SubtreeWalker&) = delete;
  SubtreeWalker& operator=(const SubtreeWalker&) = delete;
  ~SubtreeWalker() {
    for (Folder& folder : stack_) {
      if (folder.fd >= 0) ::close(folder.fd);
    }
  }

  // The entry `entry` of the projects folder.
  void run(const std::string& root_path, const Entry& entry, WalkFindings& out) {
    out_ = &out;
    visit_entry_at(root_fd_, root_path, entry, true);
    while (!stack_.empty()) {
      Folder& folder = stack_.back();
      if (folder.next == folder.size()) {
        if (folder.fd >= 0) ::close(folder.fd);
        stack_.pop_back();
        continue;
      }
      const std::size_t index = folder.next++;
      // A push moves the frames: the entry is looked up through its index.
      visit_entry(stack_.size() - 1, index);
    }
    out_ = nullptr;
  }

 private:
  struct Folder {
    std::string path;
    int fd = -1;  // none for a folder taken from the record
    std::vector<Entry> listed;
    const RememberedFolder* known = nullptr;  // the record's, when not listed
    std::size_t next = 0;
    std::optional<FolderId> id;  // filled when a link needs the loop check
    bool real_name = false;      // reached from the projects folder without a link

    std::size_t size() const { return known != nullptr ? known->entries.size() : listed.size(); }
  };

  void visit_entry(std::size_t frame, std::size_t index) {
    const Folder& folder = stack_[frame];
    if (folder.known != nullptr) {
      // Not open: its entries are reached from the projects folder, by the
      // part of their path below it (which ends the path's own bytes).
      const RememberedEntry& entry = folder.known->entries[index];
      visit_entry_at(root_fd_, join(folder.path, entry.name), prefix_, entry.type, true);
      return;
    }
    const Entry& entry = folder.listed[index];
    visit_entry_at(folder.fd, folder.path, entry, folder.real_name);
  }
  void visit_entry_at(int parent_fd, std::string_view folder, const Entry& entry, bool real_name) {
    std::string path = join(folder, entry.name);
    const std::size_t name_at = path.size() - entry.name.size();
    visit_entry_at(parent_fd, std::move(path), name_at, entry.type, real_name);
  }

  // The entry of type `type` at `path`, named relative to `parent_fd` by the
  // bytes of `path` from `name_at` on (so no name is copied: the path is
  // moved on only where nothing reads the name after it). `real_name` when
  // the parent was reached without a link.
  void visit_entry_at(int parent_fd, std::string path, std::size_t name_at, unsigned char type, bool real_name) {
    const char* name = path.c_str() + name_at;
    if (type == DT_REG) {
      if (std::string_view(path).ends_with(kExtension)) add_log(parent_fd, std::move(path), name_at, nullptr);
      return;
    }
    if (type == DT_DIR) {
      // A hook is told of every folder as it is opened: a walk with one
      // lists them all.
      if (real_name && options_.known != nullptr && options_.on_folder == nullptr) {
        const auto* known = options_.known->find(std::string_view(path).substr(prefix_));
        if (known != nullptr) {
          struct stat info {};
          if (::fstatat(parent_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && unchanged(**known, info)) {
            push_known(std::move(path), *known);
            return;
          }
        }
      }
      const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) {
        push(std::move(path), fd, std::nullopt, real_name);
        return;
      }
      if (errno != ELOOP) {
        if (errno != ENOENT) out_->unreadable.emplace_back(std::move(path), errno);  // vanished: no logs
        return;
      }
      // Replaced by a link since it was listed: treat it as one.
    }
    // A link (or a folder replaced by one since it was listed), or a file
    // system that does not tell entry types.
    bool is_link = type != DT_UNKNOWN;
    if (!is_link) {
      struct stat own {};
      is_link = ::fstatat(parent_fd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
    }
    if (is_link) out_->saw_link = true;
    struct stat info {};
    if (::fstatat(parent_fd, name, &info, 0) != 0) return;  // dangling link or gone
    if (S_ISREG(info.st_mode)) {
      if (std::string_view(path).ends_with(kExtension)) add_log(parent_fd, std::move(path), name_at, &info);
      return;
    }
    if (!S_ISDIR(info.st_mode)) return;  // devices, pipes and sockets are never logs
    const FolderId id{info.st_dev, info.st_ino};
    if (is_ancestor(id)) {
      // A link back into the walk, or to a folder holding the projects
      // folder: its logs are listed already, or it is no place for logs.
      if (is_link) out_->links_not_followed.push_back(std::move(path));
      return;
    }
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) out_->unreadable.emplace_back(std::move(path), errno);
      return;
    }
    push(std::move(path), fd, id, false);
  }

  // The log at `path`, named relative to `parent_fd` from `name_at` on.
  void add_log(int parent_fd, std::string path, std::size_t name_at, const struct stat* known) {
    DiscoveredLog& log = out_->logs.emplace_back();
    if (options_.stat_logs) {
      struct stat info {};
      if (known == nullptr) {
        if (::fstatat(parent_fd, path.c_str() + name_at, &info, 0) != 0) {
          log.stat_error = errno;
        }
        known = &info;
      }
      if (log.stat_error == 0) log.take_metadata(*known);
    }
    log.path = std::move(path);
  }

  bool is_ancestor(const FolderId& id) {
    if (std::find(around_root_.begin(), around_root_.end(), id) != around_root_.end()) return true;
    for (Folder& folder : stack_) {
      if (!folder.id) {
        struct stat info {};
        if (::fstat(folder.fd, &info) != 0) continue;
        folder.id = FolderId{info.st_dev, info.st_ino};
      }
      if (*folder.id == id) return true;
    }
    return false;
  }

  // Takes `fd` over: it is closed on every way out but the frame pushed.
  void push(std::string path, int fd, std::optional<FolderId> id, bool real_name) {
    OwnedFd owned(fd);
    Folder folder;
    folder.id = id;
    folder.real_name = real_name;
    // Before the listing, so that whatever changes after it is seen.
    if (options_.on_folder != nullptr) options_.on_folder->opened(path, fd);
    // The times before the listing too: a change during it sets them anew.
    struct stat own {};
    const bool remember = real_name && options_.remember && ::fstat(fd, &own) == 0 &&
                          own.st_dev == options_.root_dev && quiet_since(own, options_.trust_before);
    if (const int error = list_folder(fd, buffer_.get(), folder.listed); error != 0) {
      out_->unreadable.emplace_back(std::move(path), error);
      return;
    }
    ReportedPaths::instance().forget(path);
    if (remember && std::all_of(folder.listed.begin(), folder.listed.end(),
                                [](const Entry& e) { return e.type == DT_REG || e.type == DT_DIR; })) {
      auto made = std::make_shared<ListedFolder>();
      made->rel = path.substr(prefix_);
      std::size_t bytes = 0;
      for (const Entry& e : folder.listed) bytes += e.name.size();
      made->names.reserve(bytes);
      for (const Entry& e : folder.listed) made->names.append(e.name);
      made->entries.reserve(folder.listed.size());
      std::size_t at = 0;
      for (const Entry& e : folder.listed) {
        made->entries.push_back({std::string_view(made->names).substr(at, e.name.size()), e.type});
        at += e.name.size();
      }
      made->folder = {made->rel, own.st_dev, own.st_ino, own.st_mtim, own.st_ctim, made->entries};
      out_->remembered.emplace_back(made, &made->folder);
      ++out_->listed;
    }
    folder.path = std::move(path);
    stack_.push_back(std::move(folder));
    stack_.back().fd = owned.release();
  }

  // A folder whose entries the record holds: taken as they are, unopened.
  void push_known(std::string path, const std::shared_ptr<const RememberedFolder>& known) {
    Folder folder;
    folder.known = known.get();
    folder.id = FolderId{known->dev, known->ino};
    folder.real_name = true;
    if (options_.remember) {
      out_->remembered.push_back(known);
      ++out_->reused;
    }
    folder.path = std::move(path);
    stack_.push_back(std::move(folder));
  }

  const std::vector<FolderId>& around_root_;
  const WalkOptions& options_;
  std::unique_ptr<char[]> buffer_;
  int root_fd_;
  std::size_t prefix_;  // of a path below the projects folder, the bytes before the part below it
  WalkFindings* out_ = nullptr;
  std::vector<Folder> stack_;
};


}  // namespace

namespace discovery_internal {

std::string join(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// The whole walk below `root`. The entries of the projects folder are the
// parts; with many of them they are walked on a few threads (the walk is
// bound by system calls) and joined in order, so the result is that of one
// depth-first walk. `visit(path)` runs on the caller's thread in walk order,
// and unreadable folders are reported when the walk is done. `expect(n)` is
// told the number of logs before the first visit, so results can be sized once.
WalkOutcome walk(const std::filesystem::path& root, WalkOptions options, sorbix::FunctionRef<void(DiscoveredLog)> visit,
                 sorbix::FunctionRef<void(std::size_t)> expect) {
  WalkOutcome outcome;
  if (options.record != nullptr) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    options.trust_before = options.record->trust_before.value_or(static_cast<std::int64_t>(now.tv_sec) - kRacySeconds);
    options.remember = true;
  }
  const std::string root_path = root.native();
  UnreadablePaths unreadable(root_path);
  const int root_fd = ::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    outcome.root_error = errno;
    if (errno != ENOENT && errno != ENOTDIR) unreadable.record(root_path, errno);  // missing: no logs
    return outcome;
  }
  const std::unique_ptr<const int, void (*)(const int*)> close_root(&root_fd, [](const int* fd) { ::close(*fd); });

  struct stat info {};
  if (::fstat(root_fd, &info) != 0) {
    outcome.root_error = errno;
    unreadable.record(root_path, errno);
    return outcome;
  }
  const FolderId root_id{info.st_dev, info.st_ino};
  outcome.root_dev = info.st_dev;
  outcome.root_ino = info.st_ino;
  outcome.opened = true;
  if (options.on_folder != nullptr) options.on_folder->opened(root_path, root_fd);
  if (options.record != nullptr && !local_file_system(root_fd)) {
    options.record = nullptr;
    options.remember = false;
  }
  if (options.record != nullptr && options.record->root == root_path && options.record->root_dev == info.st_dev &&
      options.record->root_ino == info.st_ino) {
    options.known = options.record;
  }
  options.root_dev = info.st_dev;
  const std::vector<FolderId> around_root = folders_around(root_path, root_id);
  std::vector<Entry> entries;
  {
    auto buffer = std::make_unique<char[]>(kListBuffer);
    if (const int error = list_folder(root_fd, buffer.get(), entries); error != 0) {
      unreadable.record(root_path, error);
      outcome.unreadable = 1;
      return outcome;
    }
  }
  ReportedPaths::instance().forget(root_path);

  std::vector<WalkFindings> parts(entries.size());
  std::size_t folders = 0;
  for (const Entry& entry : entries) folders += entry.type != DT_REG;
  const std::size_t threads =
      folders < 16 ? 1 : std::min<std::size_t>({sorbix::work_pool::capacity(), 8, folders / 8});
  // Workers the pool cannot spare leave their share to the caller's thread.
  // A part that throws is left unwalked: the walk ends with its exception
  // rather than with fewer logs.
  sorbix::run_together(
      entries.size(), threads, [&] { return SubtreeWalker(around_root, options, root_fd, root_path); },
      [&](SubtreeWalker& walker, std::size_t i) { walker.run(root_path, entries[i], parts[i]); });

  std::size_t logs = 0;
  for (const WalkFindings& part : parts) logs += part.logs.size();
  expect(logs);
  for (WalkFindings& part : parts) {
    outcome.saw_link = outcome.saw_link || part.saw_link;
    outcome.unreadable += part.unreadable.size();
    for (const auto& [path, error] : part.unreadable) unreadable.record(path, error);
    for (const std::string& path : part.links_not_followed) {
      if (ReportedPaths::links().insert(path)) {
        LOG_WARN(kLogTarget, "Not following the folder link {}: it leads into the walk again or to a folder "
                 "holding the projects folder", terminal_safe_text(path));
      }
    }
    for (DiscoveredLog& log : part.logs) visit(std::move(log));
  }
  if (options.record != nullptr) {
    ListedFolders::State& record = *options.record;
    std::size_t reused = 0, listed = 0, total = 0;
    for (const WalkFindings& part : parts) {
      reused += part.reused;
      listed += part.listed;
      total += part.remembered.size();
    }
    outcome.unlisted = reused;
    // Every folder taken from the record, and no other: the record stays.
    record.changed = options.known == nullptr || listed > 0 || reused != record.folders.size();
    if (record.changed) {
      RememberedList kept;
      kept.reserve(total);
      for (WalkFindings& part : parts) {
        for (auto& folder : part.remembered) kept.push_back(std::move(folder));
      }
      record.root = root_path;
      record.root_dev = info.st_dev;
      record.root_ino = info.st_ino;
      record.folders = std::move(kept);
    }
  }
  return outcome;
}

}  // namespace discovery_internal

Result<std::vector<std::filesystem::path>> discover_conversation_files(const Config& config) {
  SORBIX_ASSIGN_OR_RETURN(auto root, projects_dir(config));
  std::vector<std::filesystem::path> found;
  walk(root, WalkOptions{}, [&](DiscoveredLog log) { found.emplace_back(std::move(log.path)); },
       [&](std::size_t count) { found.reserve(count); });
  return found;
}

Result<std::vector<std::filesystem::path>> discover_conversation_files() {
  return discover_conversation_files(Config::get());
}

std::vector<std::string> take_walk_reports() {
  const std::lock_guard lock(reports_mutex);
  return std::exchange(walk_reports(), {});
}

std::optional<std::size_t> newest_log(std::span<const DiscoveredLog> logs) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    const DiscoveredLog& log = logs[i];
    if (best) {
      const DiscoveredLog& current = logs[*best];
      // A log without time never replaces one with a time; a tie goes to the
      // later one in walk order.
      const bool replace =
          current.stat_error != 0 ||
          (log.stat_error == 0 && (log.modified.tv_sec > current.modified.tv_sec ||
                                   (log.modified.tv_sec == current.modified.tv_sec &&
                                    log.modified.tv_nsec >= current.modified.tv_nsec)));
      if (!replace) continue;
    }
    best = i;
  }
  return best;
}

DiscoveredLog stat_log(std::string path) {
  DiscoveredLog log;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    log.stat_error = errno;
  } else {
    log.take_metadata(info);
  }
  log.path = std::move(path);
  return log;
}

void DiscoveredLog::take_metadata(const struct stat& info) noexcept {
  size = static_cast<std::uint64_t>(info.st_size);
  modified = info.st_mtim;
  links = info.st_nlink;
  device = static_cast<std::uint64_t>(info.st_dev);
  inode = static_cast<std::uint64_t>(info.st_ino);
  changed = info.st_ctim;
}

std::vector<DiscoveredLog> restat_logs(std::span<const DiscoveredLog> logs) {
  std::vector<DiscoveredLog> fresh;
  fresh.reserve(logs.size());
  for (const DiscoveredLog& log : logs) fresh.push_back(stat_log(log.path));
  return fresh;
}

Result<LogListing> list_conversation_logs(const Config& config, FolderHook* on_folder, ListedFolders* remembered) {
  SORBIX_ASSIGN_OR_RETURN(auto root, projects_dir(config));
  LogListing listing;
  listing.root = std::move(root);
  const WalkOptions options{.stat_logs = true,
                            .on_folder = on_folder,
                            .record = remembered != nullptr ? &remembered->state() : nullptr};
  listing.outcome = walk(listing.root, options,
                         [&](DiscoveredLog log) { listing.logs.push_back(std::move(log)); },
                         [&](std::size_t count) { listing.logs.reserve(count); });
  return listing;
}

std::optional<std::filesystem::path> find_newest_conversation_file(const Config& config) {
  auto listing = list_conversation_logs(config);
  if (!listing) return std::nullopt;
  const auto best = newest_log(listing->logs);
  if (!best) return std::nullopt;
  return std::filesystem::path(std::move(listing->logs[*best].path));
}

std::optional<std::filesystem::path> find_newest_conversation_file() {
  return find_newest_conversation_file(Config::get());
}
}  // namespace threadseek
