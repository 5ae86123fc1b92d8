#include "threadseek/shared/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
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

struct Folder {
  std::string path;
  std::vector<Entry> entries;
  std::size_t next = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

class Walker {
 public:
  explicit Walker(std::string root) : root_(std::move(root)), unreadable_(root_) {}

  // Calls `visit(path)` for every log, in walk order.
  template <class Visit>
  void run(Visit&& visit) {
    stack_.clear();
    if (!open_folder(root_, /*is_root=*/true)) return;
    while (!stack_.empty()) {
      Folder& folder = stack_.back();
      if (folder.next == folder.entries.size()) {
        stack_.pop_back();
        continue;
      }
      const Entry& entry = folder.entries[folder.next++];
      std::string path;
      path.reserve(folder.path.size() + 1 + entry.name.size());
      path.append(folder.path);
      if (path.empty() || path.back() != '/') path.push_back('/');
      path.append(entry.name);

      unsigned char type = entry.type;
      if (type == DT_LNK || type == DT_UNKNOWN) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;  // dangling link or vanished entry
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        // `folder` may dangle once a frame is pushed; nothing below uses it.
        open_folder(std::move(path), false);
      } else if (type == DT_REG && entry.name.size() >= kExtension.size() &&
                 entry.name.ends_with(kExtension)) {
        visit(std::move(path));
      }
    }
  }

 private:
  // Reads a folder's entries and pushes it; false when it cannot be read.
  bool open_folder(std::string path, bool is_root) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // A missing projects folder, or an entry that vanished, has no logs.
      if (error == ENOENT || (is_root && error == ENOTDIR)) return false;
      unreadable_.record(path, error);
      return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      unreadable_.record(path, errno);
      ::close(fd);
      return false;
    }
    for (const Folder& ancestor : stack_) {
      if (ancestor.dev == info.st_dev && ancestor.ino == info.st_ino) {
        ::close(fd);  // a link back into the walk: its logs are listed already
        return false;
      }
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      unreadable_.record(path, errno);
      ::close(fd);
      return false;
    }
    Folder folder;
    folder.path = std::move(path);
    folder.dev = info.st_dev;
    folder.ino = info.st_ino;
    for (;;) {
      errno = 0;
      const dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) unreadable_.record(folder.path, errno);
        break;
      }
      const char* name = ent->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      folder.entries.push_back({std::string(name), ent->d_type});
    }
    ::closedir(dir);
    std::sort(folder.entries.begin(), folder.entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    stack_.push_back(std::move(folder));
    return true;
  }

  std::string root_;
  UnreadablePaths unreadable_;
  std::vector<Folder> stack_;
};

template <class Visit>
void walk(const std::filesystem::path& root, Visit&& visit) {
  Walker walker(root.native());
  walker.run(std::forward<Visit>(visit));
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
  walk(*root, [&](std::string path) { found.emplace_back(std::move(path)); });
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
