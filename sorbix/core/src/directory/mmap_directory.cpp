#include "directory/mmap_directory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "directory/safe_file_writer.h"
#include "directory/deferred_syncs.h"
#include "directory/release_batch.h"
#include "fd_util.h"
#include "sorbix/common/log.h"
#include "sorbix/common/try.h"

namespace sorbix::directory {
namespace {

constexpr std::string_view kTarget = "sorbix::directory::mmap_directory";

// An index holds the text of every document it stores: its files (segments,
// meta.json, lock files) are readable by their owner only, whatever the
// umask.
constexpr mode_t kFileMode = 0600;

// A read-only shared map of a whole file; unmapped with its last holder.
// The last map of a removed file frees its blocks, which can wait on the
// device: that unmap joins the releasing thread's batch, if it has one.
class MmapOwner final : public ByteOwner {
 public:
  MmapOwner(void* addr, std::size_t len) noexcept : addr_(addr), len_(len) {}
  MmapOwner(const MmapOwner&) = delete;
  MmapOwner& operator=(const MmapOwner&) = delete;
  ~MmapOwner() override {
    if (removed_.load(std::memory_order_relaxed) && detail::ReleaseBatch::collect(addr_, len_)) return;
    ::munmap(addr_, len_);
  }
  std::span<const std::uint8_t> bytes() const override {
    return {static_cast<const std::uint8_t*>(addr_), len_};
  }
  // The file's name was removed through this folder.
  void mark_removed() const noexcept { removed_.store(true, std::memory_order_relaxed); }

 private:
  void* addr_;
  std::size_t len_;
  mutable std::atomic<bool> removed_{false};
};

struct CacheEntry {
  std::weak_ptr<const MmapOwner> map;
  // Identity of the mapped file: a name that now points to another file
  // (replaced or re-created behind our back) is mapped anew.
  dev_t dev = 0;
  ino_t ino = 0;
};

class FileLockGuard final : public DirectoryLockGuard {
 public:
  FileLockGuard(detail::UniqueFd fd, std::filesystem::path filepath) noexcept
      : fd_(std::move(fd)), filepath_(std::move(filepath)) {}
  ~FileLockGuard() override {
    LOG_DEBUG(kTarget, "Releasing lock {}", debug_path(filepath_));
    // Closing the descriptor releases the advisory lock.
  }

 private:
  detail::UniqueFd fd_;
  std::filesystem::path filepath_;
};

char random_name_char() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  return kAlphabet[pick(rng)];
}

constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr std::size_t kTemporaryRandomChars = 6;

bool is_temporary_name(std::string_view name) noexcept {
  if (name.size() != kTemporaryPrefix.size() + kTemporaryRandomChars || !name.starts_with(kTemporaryPrefix)) {
    return false;
  }
  for (char c : name.substr(kTemporaryPrefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The temporary files atomic writes of this process are using, by full path,
// whatever handle (or index) they write through: a name is taken here before
// the file is created and given back once it is renamed or removed, so the
// removal of abandoned ones never meets a live one.
struct TemporariesInUse {
  std::mutex mutex;
  std::set<std::string, std::less<>> paths;
};
TemporariesInUse& temporaries_in_use() {
  static TemporariesInUse* const in_use = new TemporariesInUse;  // never freed: used by static destructors too
  return *in_use;
}

io::Status write_all_fd(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(write_zero_error("failed to write whole buffer"));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

io::Status sync_folder(const std::filesystem::path& folder) {
  detail::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(io::IoError::from_errno(errno));
  return detail::data_sync(fd.get());
}

}  // namespace

struct MmapDirectory::Inner {
  Inner(std::filesystem::path root, std::chrono::milliseconds interval)
      : root_path(std::move(root)), watcher(root_path / "meta.json", interval) {}

  std::filesystem::path root_path;
  // Files finished through this folder's handles whose data sync waits for
  // the next commit point (meta.json's replacement, a folder sync).
  std::shared_ptr<detail::DeferredSyncs> deferred =
      std::make_shared<detail::DeferredSyncs>(detail::syncs_wait_for_a_device(root_path));
  mutable std::mutex cache_mutex;
  std::unordered_map<std::string, CacheEntry> cache;
  // The size at which the cache next drops the entries whose maps are gone.
  // Files removed by another handle of the folder (a writer's own) are never
  // evicted here, and a long-running reader opens a new segment per commit:
  // without the sweep their entries would pile up for its whole life.
  std::size_t sweep_at = kFirstSweep;
  std::uint64_t hit = 0;
  std::uint64_t miss = 0;
  // Released with the last handle: that tells a running watcher thread to end.
  FileWatcher watcher;

  static constexpr std::size_t kFirstSweep = 64;

  // Called under cache_mutex before an entry is added. Sweeping when the
  // cache has doubled keeps each insert's share of the sweeps constant.
  void sweep_if_grown() {
    if (cache.size() < sweep_at) return;
    std::erase_if(cache, [](const auto& item) { return item.second.map.expired(); });
    sweep_at = std::max(kFirstSweep, 2 * cache.size());
  }

  void evict(const std::filesystem::path& full) {
    std::lock_guard lock(cache_mutex);
    cache.erase(full.native());
  }

  // The file at `full` lost its name: its holders keep their map, and a
  // file created later under this name is mapped anew.
  void evict_removed(const std::filesystem::path& full) {
    std::lock_guard lock(cache_mutex);
    const auto it = cache.find(full.native());
    if (it == cache.end()) return;
    if (auto map = it->second.map.lock()) map->mark_removed();
    cache.erase(it);
  }
};

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const std::filesystem::path& path,
                                                                     std::chrono::milliseconds watch_poll_interval) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(OpenDirectoryError::does_not_exist(path));
  }
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    return std::unexpected(OpenDirectoryError::io(io::IoError::from_errno(ec.value()), path));
  }
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(OpenDirectoryError::not_a_directory(path));
  }
  return MmapDirectory(std::make_shared<Inner>(std::move(canonical), watch_poll_interval));
}

std::unique_ptr<Directory> MmapDirectory::box_clone() const { return std::make_unique<MmapDirectory>(*this); }

std::string MmapDirectory::debug() const { return fmt::format("MmapDirectory({})", debug_path(inner_->root_path)); }

const std::filesystem::path& MmapDirectory::root_path() const noexcept { return inner_->root_path; }

MmapDirectory::CacheInfo MmapDirectory::cache_info() const {
  std::lock_guard lock(inner_->cache_mutex);
  CacheInfo info;
  info.hit = inner_->hit;
  info.miss = inner_->miss;
  info.entries = inner_->cache.size();
  for (const auto& [full, entry] : inner_->cache) {
    if (!entry.map.expired()) info.mapped.emplace_back(full);
  }
  return info;
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> MmapDirectory::get_file_handle(
    const std::filesystem::path& path) const {
  LOG_DEBUG(kTarget, "Open Read {}", debug_path(path));
  if (!is_safe_relative_path(path)) return std::unexpected(OpenReadError::io(unsafe_path_error(path), path));
  const std::filesystem::path full = inner_->root_path / path;

  std::lock_guard lock(inner_->cache_mutex);
  auto it = inner_->cache.find(full.native());
  if (it != inner_->cache.end()) {
    if (auto map = it->second.map.lock()) {
      struct stat st{};
      if (::stat(full.c_str(), &st) == 0 && st.st_dev == it->second.dev && st.st_ino == it->second.ino) {
        ++inner_->hit;
        return std::make_shared<const OwnedBytesHandle>(OwnedBytes::from_shared_owner(std::move(map)));
      }
    }
    inner_->cache.erase(it);
  }
  ++inner_->miss;

  detail::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) return std::unexpected(OpenReadError::file_does_not_exist(full));
    return std::unexpected(OpenReadError::io(io::IoError::from_errno(err), full));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(OpenReadError::io(io::IoError::from_errno(errno), full));
  }
  if (st.st_size == 0) {
    return std::make_shared<const OwnedBytesHandle>(OwnedBytes::empty());
  }
  const auto len = static_cast<std::size_t>(st.st_size);
  void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) {
    return std::unexpected(OpenReadError::io(io::IoError::from_errno(errno), full));
  }
  auto owner = std::make_shared<const MmapOwner>(addr, len);
  inner_->sweep_if_grown();
  inner_->cache[full.native()] = CacheEntry{owner, st.st_dev, st.st_ino};
  return std::make_shared<const OwnedBytesHandle>(OwnedBytes::from_shared_owner(std::move(owner)));
}

std::expected<void, DeleteError> MmapDirectory::delete_file(const std::filesystem::path& path) const {
  if (!is_safe_relative_path(path)) return std::unexpected(DeleteError::io(unsafe_path_error(path), path));
  const std::filesystem::path full = inner_->root_path / path;
  if (::unlink(full.c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      inner_->evict(full);
      return std::unexpected(DeleteError::file_does_not_exist(path));
    }
    return std::unexpected(DeleteError::io(io::IoError::from_errno(err), path));
  }
  detail::report_file_event(detail::FileEvent::Unlink, full);
  inner_->evict_removed(full);
  return {};
}

std::expected<bool, OpenReadError> MmapDirectory::exists(const std::filesystem::path& path) const {
  if (!is_safe_relative_path(path)) return std::unexpected(OpenReadError::io(unsafe_path_error(path), path));
  struct stat st{};
  if (::stat((inner_->root_path / path).c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  return std::unexpected(OpenReadError::io(io::IoError::from_errno(err), path));
}

std::expected<WritePtr, OpenWriteError> MmapDirectory::open_write(const std::filesystem::path& path) const {
  LOG_DEBUG(kTarget, "Open Write {}", debug_path(path));
  if (!is_safe_relative_path(path)) return std::unexpected(OpenWriteError::io(unsafe_path_error(path), path));
  const std::filesystem::path full = inner_->root_path / path;
  const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return std::unexpected(OpenWriteError::file_already_exists(path));
    return std::unexpected(OpenWriteError::io(io::IoError::from_errno(err), path));
  }
  detail::report_file_event(detail::FileEvent::Create, full);
  inner_->evict(full);
  return WritePtr(std::make_unique<SafeFileWriter>(fd, full, inner_->deferred));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> MmapDirectory::atomic_read(
    const std::filesystem::path& path) const {
  if (!is_safe_relative_path(path)) return std::unexpected(OpenReadError::io(unsafe_path_error(path), path));
  detail::UniqueFd fd(::open((inner_->root_path / path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) return std::unexpected(OpenReadError::file_does_not_exist(path));
    return std::unexpected(OpenReadError::io(io::IoError::from_errno(err), path));
  }
  std::vector<std::uint8_t> out;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OpenReadError::io(io::IoError::from_errno(errno), path));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

io::Status MmapDirectory::atomic_write(const std::filesystem::path& path, std::span<const std::uint8_t> data) const {
  return replace_file(path, data, true);
}

io::Status MmapDirectory::atomic_write_entry_unsynced(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> data) const {
  return replace_file(path, data, false);
}

io::Status MmapDirectory::replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                                       bool sync_entry) const {
  LOG_DEBUG(kTarget, "Atomic Write {}", debug_path(path));
  if (!is_safe_relative_path(path)) return std::unexpected(unsafe_path_error(path));
  const std::filesystem::path full = inner_->root_path / path;
  const std::filesystem::path parent = full.parent_path();
  if (parent.empty()) {
    return io::make_error(io::ErrorKind::InvalidInput,
                          fmt::format("Path {} does not have parent directory.", debug_path(full)));
  }

  constexpr int kMaxAttempts = 65536;
  TemporariesInUse& in_use = temporaries_in_use();
  auto take_name = [&](const std::filesystem::path& name) {
    std::lock_guard lock(in_use.mutex);
    return in_use.paths.insert(name.native()).second;
  };
  auto give_back = [&](const std::filesystem::path& name) {
    std::lock_guard lock(in_use.mutex);
    in_use.paths.erase(name.native());
  };
  detail::UniqueFd fd;
  std::filesystem::path tmp;
  for (int attempt = 0; attempt < kMaxAttempts && !fd.valid(); ++attempt) {
    std::string name(kTemporaryPrefix);
    for (std::size_t i = 0; i < kTemporaryRandomChars; ++i) name.push_back(random_name_char());
    tmp = parent / name;
    if (!take_name(tmp)) continue;
    fd = detail::UniqueFd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
    if (fd.valid()) {
      detail::report_file_event(detail::FileEvent::Create, tmp);
      break;
    }
    const int err = errno;
    give_back(tmp);
    if (err != EEXIST) return std::unexpected(io::IoError::from_errno(err));
  }
  if (!fd.valid()) {
    return io::make_error(io::ErrorKind::AlreadyExists,
                          fmt::format("too many temporary files exist at path {}", parent.string()));
  }

  auto fail = [&](const io::IoError& error) -> io::Status {
    fd.reset();
    ::unlink(tmp.c_str());
    give_back(tmp);
    return std::unexpected(detail::with_path_context(error, tmp));
  };
  if (auto st = write_all_fd(fd.get(), data); !st) return fail(st.error());
  // A replacement whose name is made durable is a commit point: the files
  // finished before it (those the new meta.json names) are synced with it.
  if (auto st = sync_entry ? inner_->deferred->sync_all(fd.get()) : inner_->deferred->sync_alone(fd.get(), tmp); !st) {
    return fail(st.error());
  }
  detail::report_file_event(detail::FileEvent::DataSync, tmp);
  fd.reset();
  if (::rename(tmp.c_str(), full.c_str()) != 0) {
    auto err = io::IoError::from_errno(errno);
    ::unlink(tmp.c_str());
    give_back(tmp);
    return std::unexpected(std::move(err));
  }
  detail::report_file_event(detail::FileEvent::Rename, tmp, full);
  give_back(tmp);
  inner_->evict(full);
  // The new name is part of the committed state: make the folder entry
  // durable too, or a crash could bring back the previous content.
  if (!sync_entry) return {};
  SORBIX_TRY(sync_folder(parent));
  detail::report_file_event(detail::FileEvent::FolderSync, parent);
  return {};
}

io::Status MmapDirectory::sync_directory() const {
  // Whoever asks for the folder's entries to be durable may rely on the data
  // of the files they name as well.
  SORBIX_TRY(inner_->deferred->sync_all());
  SORBIX_TRY(sync_folder(inner_->root_path));
  detail::report_file_event(detail::FileEvent::FolderSync, inner_->root_path);
  return {};
}

void MmapDirectory::remove_abandoned_temporary_files() const {
  const std::filesystem::path& root = inner_->root_path;
  detail::UniqueFd dir_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return;
  DIR* dir = ::fdopendir(::dup(dir_fd.get()));
  if (dir == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_temporary_name(entry->d_name)) found.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  TemporariesInUse& in_use = temporaries_in_use();
  for (const std::string& name : found) {
    struct stat st{};
    // A link or a folder of that name is not one of ours.
    if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    std::lock_guard lock(in_use.mutex);
    if (in_use.paths.contains((root / name).native())) continue;
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) {
      LOG_INFO(kTarget, "Removed the abandoned temporary file {}", debug_path(root / name));
    }
  }
}

std::expected<DirectoryLock, LockError> MmapDirectory::acquire_lock(const Lock& lock) const {
  if (!is_safe_relative_path(lock.filepath)) return std::unexpected(LockError::io(unsafe_path_error(lock.filepath)));
  const std::filesystem::path full = inner_->root_path / lock.filepath;
  detail::UniqueFd fd(::open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return std::unexpected(LockError::io(io::IoError::from_errno(errno)));
  if (lock.is_blocking) {
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(LockError::io(io::IoError::from_errno(errno)));
    }
  } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    // Only a lock held elsewhere is "busy"; anything else is a real failure
    // that callers must not mistake for another writer.
    if (err == EWOULDBLOCK) return std::unexpected(LockError::busy());
    return std::unexpected(LockError::io(io::IoError::from_errno(err)));
  }
  return DirectoryLock(std::make_unique<FileLockGuard>(std::move(fd), lock.filepath));
}

sorbix::Result<WatchHandle> MmapDirectory::watch(WatchCallback callback,
                                                 std::optional<std::uint32_t> seen_checksum) const {
  return inner_->watcher.watch(std::move(callback), seen_checksum);
}

}  // namespace sorbix::directory
