#include "threadseek/shared/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "threadseek/shared/paths.h"
#include "threadseek/shared/text.h"

namespace threadseek {
namespace {

constexpr const char* kLogTarget = "threadseek::shared::path_utils";
constexpr std::string_view kExtension = ".jsonl";

// Paths already reported as unreadable, so each is reported once per process.
class ReportedPaths {
 public:
  static ReportedPaths& instance() {
    static auto* paths = new ReportedPaths();  // never destroyed: walks may run late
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

// What one part of a walk found, in walk order.
struct WalkPart {
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, int>> unreadable;  // path, errno
};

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
// getdents64, about four system calls a folder. Symbolic links are followed;
// one that leads back to a folder on the current path is not entered.
class SubtreeWalker {
 public:
  explicit SubtreeWalker(FolderId root) : root_(root), buffer_(std::make_unique<char[]>(kListBuffer)) {}
  SubtreeWalker(const SubtreeWalker&) = delete;
  SubtreeWalker& operator=(const SubtreeWalker&) = delete;
  ~SubtreeWalker() {
    for (Folder& folder : stack_) ::close(folder.fd);
  }

  // The entry `entry` of the folder open as `parent_fd` at `parent_path`.
  void run(int parent_fd, const std::string& parent_path, const Entry& entry, WalkPart& out) {
    out_ = &out;
    visit_entry(parent_fd, parent_path, entry);
    while (!stack_.empty()) {
      Folder& folder = stack_.back();
      if (folder.next == folder.entries.size()) {
        ::close(folder.fd);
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
    int fd = -1;
    std::vector<Entry> entries;
    std::size_t next = 0;
    std::optional<FolderId> id;  // filled when a link needs the loop check
  };

  void visit_entry(std::size_t frame, std::size_t index) {
    const Folder& folder = stack_[frame];
    std::string path = join(folder.path, folder.entries[index].name);
    visit_entry_at(folder.fd, std::move(path), frame, index, nullptr);
  }
  void visit_entry(int parent_fd, const std::string& parent_path, const Entry& entry) {
    visit_entry_at(parent_fd, join(parent_path, entry.name), 0, 0, &entry);
  }

  // `direct` is the entry when it is no frame's entry (the part's own root).
  void visit_entry_at(int parent_fd, std::string path, std::size_t frame, std::size_t index, const Entry* direct) {
    auto entry = [&]() -> const Entry& { return direct != nullptr ? *direct : stack_[frame].entries[index]; };
    const unsigned char type = entry().type;
    if (type == DT_REG) {
      if (entry().name.ends_with(kExtension)) out_->logs.push_back(std::move(path));
      return;
    }
    if (type == DT_DIR) {
      const int fd = ::openat(parent_fd, entry().name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) {
        push(std::move(path), fd, std::nullopt);
        return;
      }
      if (errno != ELOOP) {
        if (errno != ENOENT) out_->unreadable.emplace_back(std::move(path), errno);  // vanished: no logs
        return;
      }
      // Replaced by a link since it was listed: treat it as one.
    }
    // A link, or a file system that does not tell entry types.
    struct stat info {};
    if (::fstatat(parent_fd, entry().name.c_str(), &info, 0) != 0) return;  // dangling link or gone
    if (S_ISREG(info.st_mode)) {
      if (entry().name.ends_with(kExtension)) out_->logs.push_back(std::move(path));
      return;
    }
    if (!S_ISDIR(info.st_mode)) return;  // devices, pipes and sockets are never logs
    const FolderId id{info.st_dev, info.st_ino};
    if (is_ancestor(id)) return;  // a link back into the walk: its logs are listed already
    const int fd = ::openat(parent_fd, entry().name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) out_->unreadable.emplace_back(std::move(path), errno);
      return;
    }
    push(std::move(path), fd, id);
  }

  bool is_ancestor(const FolderId& id) {
    if (id == root_) return true;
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

  void push(std::string path, int fd, std::optional<FolderId> id) {
    Folder folder;
    folder.fd = fd;
    folder.id = id;
    if (const int error = list_folder(fd, buffer_.get(), folder.entries); error != 0) {
      out_->unreadable.emplace_back(std::move(path), error);
      ::close(fd);
      return;
    }
    folder.path = std::move(path);
    stack_.push_back(std::move(folder));
  }

  FolderId root_;
  std::unique_ptr<char[]> buffer_;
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
void walk(const std::filesystem::path& root, Visit&& visit, Expect&& expect = [](std::size_t) {}) {
  const std::string root_path = root.native();
  UnreadablePaths unreadable(root_path);
  const int root_fd = ::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) unreadable.record(root_path, errno);  // missing: no logs
    return;
  }
  const std::unique_ptr<const int, void (*)(const int*)> close_root(&root_fd, [](const int* fd) { ::close(*fd); });

  struct stat info {};
  if (::fstat(root_fd, &info) != 0) {
    unreadable.record(root_path, errno);
    return;
  }
  const FolderId root_id{info.st_dev, info.st_ino};
  std::vector<Entry> entries;
  {
    auto buffer = std::make_unique<char[]>(kListBuffer);
    if (const int error = list_folder(root_fd, buffer.get(), entries); error != 0) {
      unreadable.record(root_path, error);
      return;
    }
  }

  std::vector<WalkPart> parts(entries.size());
  std::size_t folders = 0;
  for (const Entry& entry : entries) folders += entry.type != DT_REG;
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = folders < 16 ? 1u : std::min({hardware, 4u, static_cast<unsigned>(folders / 8)});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    SubtreeWalker walker(root_id);
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < entries.size();) {
      walker.run(root_fd, root_path, entries[i], parts[i]);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads: the caller's thread does the rest
    }
  }
  work();
  for (std::thread& thread : pool) thread.join();

  std::size_t logs = 0;
  for (const WalkPart& part : parts) logs += part.logs.size();
  expect(logs);
  for (WalkPart& part : parts) {
    for (const auto& [path, error] : part.unreadable) unreadable.record(path, error);
    for (std::string& path : part.logs) visit(std::move(path));
  }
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
  auto root = projects_dir(config);
  if (!root) return std::unexpected(std::move(root.error()));
  std::vector<std::filesystem::path> found;
  walk(*root, [&](std::string path) { found.emplace_back(std::move(path)); },
       [&](std::size_t count) { found.reserve(count); });
  return found;
}

Result<std::vector<std::filesystem::path>> discover_conversation_files() {
  return discover_conversation_files(Config::get());
}

std::optional<std::filesystem::path> find_newest_conversation_file(const Config& config) {
  auto root = projects_dir(config);
  if (!root) return std::nullopt;
  std::optional<std::string> best;
  std::optional<timespec> best_time;
  walk(*root, [&](std::string path) {
    std::optional<timespec> time;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) time = info.st_mtim;
    const bool replace =
        !best || !best_time ||
        (time && (time->tv_sec > best_time->tv_sec ||
                  (time->tv_sec == best_time->tv_sec && time->tv_nsec >= best_time->tv_nsec)));
    if (replace) {
      best = std::move(path);
      best_time = time;
    }
  });
  if (!best) return std::nullopt;
  return std::filesystem::path(std::move(*best));
}

std::optional<std::filesystem::path> find_newest_conversation_file() {
  return find_newest_conversation_file(Config::get());
}

Result<std::optional<std::filesystem::path>> find_session_file(std::string_view id, const Config& config) {
  auto root = projects_dir(config);
  if (!root) return std::unexpected(std::move(root.error()));
  std::optional<std::string> exact;
  std::vector<std::string> candidates;
  // The walk cannot be stopped early from inside; an exact match simply
  // ignores what follows.
  walk(*root, [&](std::string path) {
    if (exact) return;
    const std::string_view stem = file_stem(path);
    if (stem.empty() || !is_valid_utf8(stem)) return;
    if (stem == id) {
      exact = std::move(path);
    } else if (stem.starts_with(id)) {
      candidates.push_back(std::move(path));
    }
  });
  if (exact) return std::filesystem::path(std::move(*exact));
  if (candidates.empty()) return std::optional<std::filesystem::path>();
  if (candidates.size() == 1) return std::filesystem::path(std::move(candidates.front()));
  std::string list;
  for (const std::string& candidate : candidates) {
    if (!list.empty()) list += ", ";
    list += terminal_safe_text(candidate);
  }
  return fail(fmt::format("session id '{}' matches {} files: {}", id, candidates.size(), list));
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

}  // namespace threadseek
