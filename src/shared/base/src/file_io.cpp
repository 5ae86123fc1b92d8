#include "threadseek/base/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "sorbix/common/try.h"

namespace threadseek {

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileIdentity::operator==(const FileIdentity& other) const noexcept {
  return same_file(other) && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
         mtime.tv_nsec == other.mtime.tv_nsec && ctime.tv_sec == other.ctime.tv_sec &&
         ctime.tv_nsec == other.ctime.tv_nsec;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return file_identity(info);
}

FileIdentity file_identity(const struct stat& info) noexcept {
  return FileIdentity{
      .dev = info.st_dev, .ino = info.st_ino, .size = info.st_size, .mtime = info.st_mtim, .ctime = info.st_ctim};
}
namespace {

// The temporaries that replace_file_atomically left beside `path` in runs
// killed between writing and renaming: "<name>.<pid>.tmp" of a process that
// is gone. Only regular files of exactly that form are removed; one of a
// process still running may be a replacement under way.
void remove_abandoned_temporaries(const std::filesystem::path& folder, const std::filesystem::path& path) {
  const std::string prefix = path.filename().native() + ".";
  constexpr std::string_view kSuffix = ".tmp";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) continue;
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    (void)::unlink(it->path().c_str());
  }
}

}  // namespace

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) { return read_file_from(path, 0); }

Result<std::string> read_file_from(const std::filesystem::path& path, std::uint64_t begin, struct stat* info_out) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error(errno));
  if (info_out != nullptr) *info_out = info;
  return read_descriptor_from(fd.get(), begin, info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0);
}

Result<std::string> read_descriptor_from(int fd, std::uint64_t begin, std::uint64_t known) {
  std::string data;
  std::size_t size = 0;
  // The size is a hint: the file may grow or shrink while it is read.
  std::size_t capacity = known > begin ? static_cast<std::size_t>(known - begin) + 1 : 8192;
  for (;;) {
    if (size == capacity) capacity *= 2;
    int error = 0;
    data.resize_and_overwrite(capacity, [&](char* buffer, std::size_t n) {
      while (size < n) {
        // From the start by read(): a pipe or a terminal has no offsets.
        const ssize_t got = begin == 0 ? ::read(fd, buffer + size, n - size)
                                       : ::pread(fd, buffer + size, n - size, static_cast<off_t>(begin + size));
        if (got < 0) {
          if (errno == EINTR) continue;
          error = errno;
          break;
        }
        if (got == 0) {
          error = -1;  // end of file
          break;
        }
        size += static_cast<std::size_t>(got);
      }
      return size;
    });
    if (error > 0) return std::unexpected(os_error(error));
    if (error < 0) break;
  }
  data.resize(size);
  return data;
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error(errno));
  // Not a regular file (a pipe, say): no size to map, so read it.
  if (!S_ISREG(info.st_mode)) return std::unexpected(os_error(ENODEV));
  if (info.st_size <= 0) return MappedFile(nullptr, 0);
  const auto size = static_cast<std::size_t>(info.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (data == MAP_FAILED) return std::unexpected(os_error(errno));
  return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

Result<void> create_private_folders(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(os_error(ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(os_error(errno));
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    SORBIX_TRY(create_private_folders(parent));
  }
  if (::mkdir(path.c_str(), kPrivateFolderMode) == 0) return {};
  const int error = errno;
  // Made meanwhile by another process, or "a/b/" after "a/b": fine when it
  // is a folder now.
  if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return std::unexpected(os_error(error));
}

void make_folder_private(const std::filesystem::path& path) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) == 0) return;
  (void)::chmod(path.c_str(), info.st_mode & 07700);
}

namespace {

Result<void> write_new(const std::filesystem::path& path, const FileContents& produce, bool sync) {
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (auto written = produce(fd.get()); !written) return written;
  if (sync && ::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  if (::close(fd.release()) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

std::filesystem::path temporary_of(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary += fmt::format(".{}.tmp", ::getpid());
  return temporary;
}

// Writes the temporary of `path` (synced when `sync_data`); on failure none
// is left.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& path, const FileContents& produce,
                                              bool sync_data) {
  std::filesystem::path temporary = temporary_of(path);
  ::unlink(temporary.c_str());
  if (auto written = write_new(temporary, produce, sync_data); !written) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(written.error()));
  }
  return temporary;
}

// Renames `temporary` over `path`; on failure the temporary goes.
Result<void> rename_over(const std::filesystem::path& temporary, const std::filesystem::path& path) {
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(os_error(error));
  }
  return {};
}

// Whether this process has not yet removed the abandoned temporaries of
// `path`: true once per path.
bool first_cleanup_of(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::set<std::string> cleaned;
  const std::lock_guard guard(mutex);
  return cleaned.insert(path.native()).second;
}

// `sync_data`: the new contents are synced before the rename; `sync_entry`:
// the folder after it; `clean_once`: the abandoned temporaries are looked
// for at the first replacement of the path in this process only.
Result<void> replace_file(const std::filesystem::path& path, const FileContents& produce, bool sync_data,
                          bool sync_entry, bool clean_once = false) {
  const std::filesystem::path folder = folder_of(path);
  SORBIX_ASSIGN_OR_RETURN(const std::filesystem::path temporary, write_temporary(path, produce, sync_data));
  SORBIX_TRY(rename_over(temporary, path));
  if (!clean_once || first_cleanup_of(path)) remove_abandoned_temporaries(folder, path);
  if (!sync_entry) return {};
  OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

FileContents whole(std::string_view bytes) {
  return [bytes](int fd) { return write_all(fd, bytes); };
}

}  // namespace

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_new(path, whole(bytes), /*sync=*/true);
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  return replace_file(path, whole(bytes), /*sync_data=*/true, /*sync_entry=*/true);
}

Result<void> replace_file_entry_unsynced(const std::filesystem::path& path, const FileContents& produce) {
  return replace_file(path, produce, /*sync_data=*/true, /*sync_entry=*/false);
}

Result<StagedReplacement> StagedReplacement::write(const std::filesystem::path& path, const FileContents& produce) {
  // Ahead of the rename, so that putting it in place is the sync and the
  // rename alone.
  remove_abandoned_temporaries(folder_of(path), path);
  std::filesystem::path temporary = temporary_of(path);
  ::unlink(temporary.c_str());
  OwnedFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (auto written = produce(fd.get()); !written) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(written.error()));
  }
  return StagedReplacement(path, std::move(temporary), fd.release());
}

StagedReplacement::StagedReplacement(StagedReplacement&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})),
      unsynced_(std::exchange(other.unsynced_, -1)) {}

StagedReplacement& StagedReplacement::operator=(StagedReplacement&& other) noexcept {
  if (this != &other) {
    if (unsynced_ >= 0) ::close(unsynced_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, {});
    unsynced_ = std::exchange(other.unsynced_, -1);
  }
  return *this;
}

StagedReplacement::~StagedReplacement() {
  if (unsynced_ >= 0) ::close(unsynced_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

Result<void> StagedReplacement::put_in_place() {
  const std::filesystem::path temporary = std::exchange(temporary_, {});
  if (temporary.empty()) return std::unexpected(os_error(ENOENT));
  if (unsynced_ >= 0) {
    OwnedFd fd(std::exchange(unsynced_, -1));
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      return std::unexpected(os_error(error));
    }
  }
  return rename_over(temporary, path_);
}

Result<void> replace_record_file(const std::filesystem::path& path, std::string_view bytes) {
  // A record is rewritten after every commit a long-running process reads
  // (the checked segments): one listing of the folder a process is enough to
  // find what killed runs left, the window between write and rename being
  // that of a few hundred bytes.
  return replace_file(path, whole(bytes), /*sync_data=*/false, /*sync_entry=*/false, /*clean_once=*/true);
}

std::uint64_t record_checksum(std::string_view bytes) noexcept { return record_checksum(bytes, 0xcbf29ce484222325ULL); }

std::uint64_t record_checksum(std::string_view bytes, std::uint64_t before) noexcept {
  std::uint64_t hash = before;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace threadseek
