#include "threadseek/logs/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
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
namespace {

constexpr const char* kLogTarget = "threadseek::shared::path_utils";
constexpr std::string_view kExtension = ".jsonl";

// Paths already reported (as unreadable, or as links not followed), so each
// is reported once per process.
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
    return paths_.insert(path).second;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

// Collects the unreadable entries of one walk and reports them when the walk
// ends, whichever way it ends.
class UnreadablePaths {
 public:
  explicit UnreadablePaths(std::string root) : root_(std::move(root)) {}
  UnreadablePaths(const UnreadablePaths&) = delete;
  UnreadablePaths& operator=(const UnreadablePaths&) = delete;
  ~UnreadablePaths() {
    if (!first_) return;
    const std::string root = terminal_safe_text(root_);
    if (count_ == 1) {
      LOG_ERROR(kLogTarget, "Skipped one unreadable path under {}: {}", root, *first_);
    } else {
      LOG_ERROR(kLogTarget, "Skipped {} unreadable paths under {} (first: {})", count_, root, *first_);
    }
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

// A folder as it was when a walk listed it: its identity, its times and its
// logs and sub-folders in name order. `rel` is its path below the projects
// folder. The bytes are held by whoever made it (a walk, or the record read
// back), through the pointer that shares it.
struct RememberedEntry {
  std::string_view name;
  unsigned char type;  // DT_REG for a log, DT_DIR
};
struct RememberedFolder {
  std::string_view rel;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec modified{};
  timespec changed{};
  std::span<const RememberedEntry> entries;
};

// A folder a walk listed and remembers, with the bytes it names.
struct ListedFolder {
  RememberedFolder folder;
  std::string rel;
  std::string names;
  std::vector<RememberedEntry> entries;
};

// The order of a walk as an order of paths: name by name, in byte order,
// which is byte order with "/" below every other byte.
bool walk_order_less(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const unsigned ca = a[i] == '/' ? 0u : static_cast<unsigned char>(a[i]);
    const unsigned cb = b[i] == '/' ? 0u : static_cast<unsigned char>(b[i]);
    return ca < cb;
  }
  return a.size() < b.size();
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the folder `info` describes is still the one `known` remembers,
// with the same entries.
bool unchanged(const RememberedFolder& known, const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_dev == known.dev && info.st_ino == known.ino &&
         same_time(info.st_mtim, known.modified) && same_time(info.st_ctim, known.changed);
}

using RememberedList = std::vector<std::shared_ptr<const RememberedFolder>>;

// What one part of a walk found, in walk order.
struct WalkPart {
  std::vector<DiscoveredLog> logs;
  std::vector<std::pair<std::string, int>> unreadable;  // path, errno
  std::vector<std::string> links_not_followed;
  bool saw_link = false;  // a symbolic link was met (and followed or not)
  RememberedList remembered;  // the folders to remember, in walk order
  std::size_t reused = 0;     // of them, those taken from the record unlisted
  std::size_t listed = 0;     // of them, those listed by this walk
};

}  // namespace

struct ListedFolders::State {
  std::string root;
  dev_t root_dev = 0;
  ino_t root_ino = 0;
  RememberedList folders;  // walk order, which is the order of walk_order_less
  bool changed = false;
  std::optional<std::int64_t> trust_before;  // set by tests

  const std::shared_ptr<const RememberedFolder>* find(std::string_view rel) const {
    const auto found = std::lower_bound(folders.begin(), folders.end(), rel, [](const auto& folder, std::string_view key) {
      return walk_order_less(folder->rel, key);
    });
    return found == folders.end() || (*found)->rel != rel ? nullptr : &*found;
  }
};

namespace {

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

// How a walk is run: whether each log's metadata is read on the walk's
// threads, and what to do for each folder it opens, before listing it.
struct WalkOptions {
  bool stat_logs = false;
  FolderHook* on_folder = nullptr;
  // The record of folders the walk uses and then replaces; none: every
  // folder is listed.
  ListedFolders::State* record = nullptr;
  // Set by the walk from `record`: the record that holds for this projects
  // folder (none: it is for another one), and whether a new one is collected.
  const ListedFolders::State* known = nullptr;
  bool remember = false;
  // Folders whose times are at or after this second are not remembered.
  std::int64_t trust_before = 0;
  // Only folders on the projects folder's file system are remembered.
  dev_t root_dev = 0;
};

// Whether the file system of `fd` is a local one, whose folders' times are
// set by every change of their entries as it happens. A network file system
// may answer a stat from what it cached a while ago, and what a FUSE file
// system does is its own: their folders are always listed.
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

std::string join(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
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
  void run(const std::string& root_path, const Entry& entry, WalkPart& out) {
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
      if (real_name && options_.known != nullptr) {
        const auto* known = options_.known->find(std::string_view(path).substr(prefix_));
        // A hook that follows the folder's changes is told first: a change
        // after that reaches the hook, one before it shows in the times.
        if (known != nullptr && (options_.on_folder == nullptr || options_.on_folder->unopened(path, parent_fd, name))) {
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
      if (log.stat_error == 0) {
        log.size = static_cast<std::uint64_t>(known->st_size);
        log.modified = known->st_mtim;
        log.links = known->st_nlink;
      }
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

  void push(std::string path, int fd, std::optional<FolderId> id, bool real_name) {
    Folder folder;
    folder.fd = fd;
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
      ::close(fd);
      return;
    }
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
  WalkPart* out_ = nullptr;
  std::vector<Folder> stack_;
};

// The whole walk below `root`. The entries of the projects folder are the
// parts; with many of them they are walked on a few threads (the walk is
// bound by system calls) and joined in order, so the result is that of one
// depth-first walk. `visit(path)` runs on the caller's thread in walk order,
// and unreadable folders are reported when the walk is done. `expect(n)` is
// told the number of logs before the first visit, so results can be sized once.
template <class Visit, class Expect = void (*)(std::size_t)>
WalkOutcome walk(const std::filesystem::path& root, WalkOptions options, Visit&& visit,
                 Expect&& expect = [](std::size_t) {}) {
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

  std::vector<WalkPart> parts(entries.size());
  std::size_t folders = 0;
  for (const Entry& entry : entries) folders += entry.type != DT_REG;
  const std::size_t threads =
      folders < 16 ? 1 : std::min<std::size_t>({sorbix::work_pool::capacity(), 8, folders / 8});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    SubtreeWalker walker(around_root, options, root_fd, root_path);
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < entries.size();) {
      walker.run(root_path, entries[i], parts[i]);
    }
  };
  {
    // Workers the pool cannot spare leave their share to the caller's thread.
    const std::vector<sorbix::Task<void>> helpers = sorbix::start_helpers(threads - 1, work);
    work();
  }

  std::size_t logs = 0;
  for (const WalkPart& part : parts) logs += part.logs.size();
  expect(logs);
  for (WalkPart& part : parts) {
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
    for (const WalkPart& part : parts) {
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
      for (WalkPart& part : parts) {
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

// The file name without its last extension, as the session id of a log.
std::string_view file_stem(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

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
    log.size = static_cast<std::uint64_t>(info.st_size);
    log.modified = info.st_mtim;
    log.links = info.st_nlink;
  }
  log.path = std::move(path);
  return log;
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

namespace {

// The choice among logs offered in walk order: the exact name wins at once,
// else the one log whose name begins with the id.
class SessionFileMatch {
 public:
  explicit SessionFileMatch(std::string_view id) : id_(id) {}

  void offer(std::string_view path) {
    if (exact_) return;
    const std::string_view stem = file_stem(path);
    if (stem.empty() || !is_valid_utf8(stem)) return;
    if (stem == id_) {
      exact_ = std::string(path);
    } else if (stem.starts_with(id_)) {
      candidates_.emplace_back(path);
    }
  }

  Result<std::optional<std::filesystem::path>> result() && {
    if (exact_) return std::filesystem::path(std::move(*exact_));
    if (candidates_.empty()) return std::optional<std::filesystem::path>();
    if (candidates_.size() == 1) return std::filesystem::path(std::move(candidates_.front()));
    std::string list;
    for (const std::string& candidate : candidates_) {
      if (!list.empty()) list += ", ";
      list += terminal_safe_text(candidate);
    }
    return fail(fmt::format("session id '{}' matches {} files: {}", id_, candidates_.size(), list));
  }

 private:
  std::string_view id_;
  std::optional<std::string> exact_;
  std::vector<std::string> candidates_;
};

}  // namespace

Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id, const Config& config) {
  SORBIX_ASSIGN_OR_RETURN(auto root, projects_dir(config));
  SessionFileMatch match(id);
  // The walk cannot be stopped early from inside; an exact match simply
  // ignores what follows.
  walk(root, WalkOptions{}, [&](DiscoveredLog log) { match.offer(log.path); });
  return std::move(match).result();
}

Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id,
                                                              std::span<const DiscoveredLog> logs) {
  SessionFileMatch match(id);
  for (const DiscoveredLog& log : logs) match.offer(log.path);
  return std::move(match).result();
}

Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id) {
  return find_session_file(id, Config::get());
}

std::optional<std::filesystem::path> session_file_path(std::string_view project_path,
                                                       std::string_view session_id, const Config& config) {
  if (session_id.find('/') != std::string_view::npos || session_id.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  auto data = assistant_data_dir(config);
  if (!data) return std::nullopt;
  std::string folder(project_path);
  std::replace_if(folder.begin(), folder.end(), [](char c) { return c == '/' || c == '\\' || c == '.'; }, '-');
  return *data / "projects" / folder / fmt::format("{}.jsonl", session_id);
}

std::optional<std::filesystem::path> session_file_path(std::string_view project_path,
                                                       std::string_view session_id) {
  return session_file_path(project_path, session_id, Config::get());
}

std::string display_path(std::string_view path) {
  if (path.empty() || path == "unknown") return std::string(path);
  const auto home = home_dir();
  const std::string home_text = home ? lossy_utf8(home->native()) : std::string();
  if (home_text.empty()) return terminal_safe_text(path);
  std::string out;
  out.reserve(path.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = path.find(home_text, pos);
    if (found == std::string_view::npos) break;
    out.append(path.substr(pos, found - pos));
    out.push_back('~');
    pos = found + home_text.size();
  }
  out.append(path.substr(pos));
  return terminal_safe_text(out);
}

// ---- the record of listed folders ----

namespace {

constexpr std::string_view kListedHeader = "threadseek listed folders 1\n";

void put_bytes(std::string& out, std::string_view bytes) {
  fmt::format_to(std::back_inserter(out), "{}:", bytes.size());
  out.append(bytes);
}

// Reads the record's text front to back; any byte out of place fails it.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : text_(text) {}

  bool word(std::string_view expected) {
    if (!text_.substr(at_).starts_with(expected)) return false;
    at_ += expected.size();
    return true;
  }
  template <class T>
  bool number(T& value, char after) {
    const char* begin = text_.data() + at_;
    const auto [end, ec] = std::from_chars(begin, text_.data() + text_.size(), value);
    if (ec != std::errc() || end == begin) return false;
    at_ += static_cast<std::size_t>(end - begin);
    return word(std::string_view(&after, 1));
  }
  bool time(timespec& value, char after) {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    if (!number(seconds, '.') || !number(nanoseconds, after)) return false;
    if (nanoseconds < 0 || nanoseconds >= 1'000'000'000) return false;
    value.tv_sec = static_cast<time_t>(seconds);
    value.tv_nsec = nanoseconds;
    return true;
  }
  // `<length>:<bytes>` then a line end.
  bool view(std::string_view& value) {
    std::size_t length = 0;
    if (!number(length, ':') || length > text_.size() - at_) return false;
    value = text_.substr(at_, length);
    at_ += length;
    return word("\n");
  }
  bool bytes(std::string& value) {
    std::string_view found;
    if (!view(found)) return false;
    value.assign(found);
    return true;
  }
  std::size_t at() const { return at_; }
  bool done() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// A name a folder can hold: not empty, not "." or "..", no "/" or NUL.
bool entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A path below the projects folder: names that entry_name() accepts, joined
// by single "/".
bool relative_path(std::string_view path) {
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    if (!entry_name(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

}  // namespace

ListedFolders::ListedFolders() : state_(std::make_unique<State>()) {}
ListedFolders::~ListedFolders() = default;
ListedFolders::ListedFolders(ListedFolders&&) noexcept = default;
ListedFolders& ListedFolders::operator=(ListedFolders&&) noexcept = default;

std::size_t ListedFolders::size() const noexcept { return state_->folders.size(); }
bool ListedFolders::changed() const noexcept { return state_->changed; }
void ListedFolders::trust_times_before(std::int64_t second) noexcept { state_->trust_before = second; }

std::string ListedFolders::encode() const {
  std::string out(kListedHeader);
  fmt::format_to(std::back_inserter(out), "root {} {} ", state_->root_dev, state_->root_ino);
  put_bytes(out, state_->root);
  out.push_back('\n');
  for (const auto& folder : state_->folders) {
    fmt::format_to(std::back_inserter(out), "folder {} {} {}.{} {}.{} {} ", folder->dev, folder->ino,
                   static_cast<std::int64_t>(folder->modified.tv_sec), folder->modified.tv_nsec,
                   static_cast<std::int64_t>(folder->changed.tv_sec), folder->changed.tv_nsec,
                   folder->entries.size());
    put_bytes(out, folder->rel);
    out.push_back('\n');
    for (const RememberedEntry& entry : folder->entries) {
      out.append(entry.type == DT_DIR ? "d " : "f ");
      put_bytes(out, entry.name);
      out.push_back('\n');
    }
  }
  fmt::format_to(std::back_inserter(out), "end {} {:016x}\n", state_->folders.size(), record_checksum(out));
  return out;
}

namespace {

// What a record read back holds: its bytes and the folders and entries that
// point into them.
struct DecodedRecord {
  std::optional<MappedFile> mapped;
  std::string copied;
  std::vector<RememberedEntry> entries;
  std::vector<RememberedFolder> folders;
};

// The record in `text`, held by `block`; false for any text that is not
// exactly what encode() writes.
bool decode_record(std::string_view text, const std::shared_ptr<DecodedRecord>& block, ListedFolders::State& state) {
  RecordReader in(text);
  if (!in.word(kListedHeader) || !in.word("root ") || !in.number(state.root_dev, ' ') ||
      !in.number(state.root_ino, ' ') || !in.bytes(state.root) || state.root.empty()) {
    return false;
  }
  // The entries are placed first, the folders pointed at them after: the
  // vectors may move while they grow. Each folder and entry takes a line of
  // its own, and the last line counts the folders: room for that many, so
  // that nothing is copied while growing and nothing much larger than the
  // record is mapped in (and unmapped again when it goes). A damaged count
  // only costs a vector that grows.
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  std::size_t folders = 0;
  if (const std::size_t last = text.rfind("\nend "); last != std::string_view::npos) {
    const char* digits = text.data() + last + 5;
    (void)std::from_chars(digits, text.data() + text.size(), folders);
  }
  folders = std::min(folders, lines);
  block->entries.reserve(lines - folders);
  block->folders.reserve(folders);
  std::vector<std::size_t> firsts;
  firsts.reserve(folders + 1);
  std::string_view rel;
  while (in.word("folder ")) {
    RememberedFolder folder;
    std::size_t count = 0;
    if (!in.number(folder.dev, ' ') || !in.number(folder.ino, ' ') || !in.time(folder.modified, ' ') ||
        !in.time(folder.changed, ' ') || !in.number(count, ' ') || !in.view(rel) || !relative_path(rel) ||
        count > text.size()) {
      return false;
    }
    // In walk order, each once: found by a binary search.
    if (!block->folders.empty() && !walk_order_less(block->folders.back().rel, rel)) return false;
    folder.rel = rel;
    firsts.push_back(block->entries.size());
    std::string_view last;
    for (std::size_t i = 0; i < count; ++i) {
      RememberedEntry entry{{}, DT_REG};
      if (in.word("d ")) {
        entry.type = DT_DIR;
      } else if (!in.word("f ")) {
        return false;
      }
      if (!in.view(entry.name) || !entry_name(entry.name)) return false;
      if (entry.type == DT_REG && !entry.name.ends_with(kExtension)) return false;
      // The walk takes the entries in this order: name order, as listed.
      if (i > 0 && !(last < entry.name)) return false;
      last = entry.name;
      block->entries.push_back(entry);
    }
    block->folders.push_back(folder);
  }
  const std::size_t body = in.at();
  std::size_t count = 0;
  std::uint64_t checksum = 0;
  if (!in.word("end ") || !in.number(count, ' ')) return false;
  const char* begin = text.data() + in.at();
  if (text.size() - in.at() != 17 || text.back() != '\n') return false;
  const auto [end, ec] = std::from_chars(begin, begin + 16, checksum, 16);
  if (ec != std::errc() || end != begin + 16 || count != block->folders.size() ||
      checksum != record_checksum(text.substr(0, body)) ||
      fmt::format("{:016x}", checksum) != std::string_view(begin, 16)) {
    return false;
  }
  firsts.push_back(block->entries.size());
  state.folders.reserve(block->folders.size());
  for (std::size_t i = 0; i < block->folders.size(); ++i) {
    RememberedFolder& folder = block->folders[i];
    folder.entries = std::span<const RememberedEntry>(block->entries).subspan(firsts[i], firsts[i + 1] - firsts[i]);
    state.folders.emplace_back(block, &folder);
  }
  return true;
}

}  // namespace

std::optional<ListedFolders> ListedFolders::decode(std::string_view text) {
  auto block = std::make_shared<DecodedRecord>();
  block->copied.assign(text);
  ListedFolders out;
  if (!decode_record(block->copied, block, *out.state_)) return std::nullopt;
  return out;
}

ListedFolders ListedFolders::load(const std::filesystem::path& file) {
  // Mapped, not copied: the file is replaced in one step, never written in
  // place, and its names are used where they lie.
  auto block = std::make_shared<DecodedRecord>();
  if (auto mapped = MappedFile::open(file)) {
    block->mapped = std::move(*mapped);
  } else if (auto read = read_whole_file(file)) {
    block->copied = std::move(*read);
  } else {
    return ListedFolders();
  }
  const std::string_view text = block->mapped ? block->mapped->text() : std::string_view(block->copied);
  ListedFolders out;
  if (!decode_record(text, block, *out.state_)) {
    LOG_DEBUG(kLogTarget, "Ignoring the damaged {}", path_display(file));
    return ListedFolders();
  }
  return out;
}

Result<void> ListedFolders::save_if_changed(const std::filesystem::path& file) {
  if (!state_->changed) return {};
  SORBIX_TRY(replace_record_file(file, encode()));
  state_->changed = false;
  return {};
}

// ---- the watched listing ----

namespace {

constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// After a failure to set a watch, calls walk the tree for this long before
// trying again.
constexpr std::int64_t kWatchRetrySeconds = 60;

std::int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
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
  // Watched by its name, relative to the folder the walk holds open, so the
  // watch is on the very folder that the walk then checks.
  bool unopened(const std::string& path, int dir_fd, const char* name) override {
    if (failed_.load(std::memory_order_relaxed)) return false;
    const std::string at = fmt::format("/proc/self/fd/{}/{}", dir_fd, name);
    const int wd = ::inotify_add_watch(inotify_fd_, at.c_str(), kFolderEvents | IN_DONT_FOLLOW);
    if (wd < 0) {
      // Gone (or replaced by something else): listing it says what it is.
      if (errno != ENOENT && errno != ENOTDIR) failed_.store(true, std::memory_order_relaxed);
      return false;
    }
    std::lock_guard lock(mutex_);
    folders_[wd] = path;
    return true;
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  std::map<int, std::string> take() { return std::move(folders_); }

 private:
  int inotify_fd_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::map<int, std::string> folders_;
};

// The walk's order as an order of whole paths.
bool LogFolderWatch::WalkOrder::operator()(const std::string& a, const std::string& b) const noexcept {
  return walk_order_less(a, b);
}

LogFolderWatch::LogFolderWatch(const Config& config) : config_(config) {}

LogFolderWatch::LogFolderWatch(LogFolderWatch&& other) noexcept
    : config_(other.config_),
      inotify_fd_(std::exchange(other.inotify_fd_, -1)),
      watching_(std::exchange(other.watching_, false)),
      try_watch_(other.try_watch_),
      watch_failed_at_(other.watch_failed_at_),
      folders_(std::move(other.folders_)),
      root_(std::move(other.root_)),
      root_dev_(other.root_dev_),
      root_ino_(other.root_ino_),
      model_(std::move(other.model_)),
      model_made_(std::exchange(other.model_made_, false)),
      listing_(std::move(other.listing_)),
      listing_stale_(other.listing_stale_),
      generation_(other.generation_),
      walks_(other.walks_),
      unlisted_(other.unlisted_) {
  other.folders_.clear();
  other.model_.clear();
  other.listing_.clear();
}

LogFolderWatch::~LogFolderWatch() { drop_watch(); }

void LogFolderWatch::drop_watch() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);  // removes every watch with it
  inotify_fd_ = -1;
  folders_.clear();
  watching_ = false;
}

Result<void> LogFolderWatch::walk_again(ListedFolders* record) {
  drop_watch();
  const bool want_watch = try_watch_ && (watch_failed_at_ == 0 || steady_seconds() - watch_failed_at_ >= kWatchRetrySeconds);
  std::optional<Hook> hook;
  if (want_watch) {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ >= 0) {
      hook.emplace(inotify_fd_);
    } else {
      watch_failed_at_ = steady_seconds();
    }
  }
  auto listing = list_conversation_logs(config_, hook ? &*hook : nullptr, record);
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
  unlisted_ = listing->outcome.unlisted;
  root_ = std::move(listing->root);
  root_dev_ = listing->outcome.root_dev;
  root_ino_ = listing->outcome.root_ino;
  const bool hard_links = std::any_of(listing_.begin(), listing_.end(), [](const DiscoveredLog& log) {
    return log.stat_error == 0 && log.links > 1;
  });
  try_watch_ = !listing->outcome.saw_link && !hard_links;
  if (!hook) return {};
  if (hook->failed()) watch_failed_at_ = steady_seconds();
  if (hook->failed() || !try_watch_ || !listing->outcome.opened) {
    drop_watch();
    return {};
  }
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
  log.size = static_cast<std::uint64_t>(info.st_size);
  log.modified = info.st_mtim;
  log.links = info.st_nlink;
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

Result<std::span<const DiscoveredLog>> LogFolderWatch::logs() { return logs(nullptr); }

Result<std::span<const DiscoveredLog>> LogFolderWatch::logs(ListedFolders* record) {
  if (!watching_ || !apply_events()) {
    SORBIX_TRY(walk_again(record));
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
