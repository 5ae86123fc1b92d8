#pragma once
// Whole-file reads and exclusive-create writes on plain descriptors, all
// opened close-on-exec. Errors are OS errors without context.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "threadseek/base/error.h"

namespace threadseek {

// What the program writes (the settings, the index with every message, the
// cache of indexed files, the lock file) is private to the user whatever the
// umask: folders are made 0700 and files 0600.
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// A descriptor closed when its owner goes (a negative one is none).
class OwnedFd {
 public:
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `text` to `fd`, retrying short and interrupted writes; the
// OS error otherwise.
Result<void> write_all(int fd, std::string_view text);

// One version of a file as stat (links followed) sees it: a file replaced in
// one step is another inode, and one written again almost always has another
// size or time.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  // The same file, whatever was written to it since.
  bool same_file(const FileIdentity& other) const noexcept { return dev == other.dev && ino == other.ino; }
  bool operator==(const FileIdentity& other) const noexcept;
};
// The identity of the file at `path` now; none when it cannot be examined.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept;
// The identity that `info` (a stat of the file) gives.
FileIdentity file_identity(const struct stat& info) noexcept;

Result<std::string> read_whole_file(const std::filesystem::path& path);
// The bytes of a file from offset `begin` to its end as it is while read
// (nothing when it ends before), and what fstat said of the descriptor
// before the read (when `info` is given).
Result<std::string> read_file_from(const std::filesystem::path& path, std::uint64_t begin,
                                   struct stat* info = nullptr);
// The same through an open descriptor, whose size `known` (from its fstat)
// sizes the buffer; `begin` 0 reads on from the descriptor's position.
Result<std::string> read_descriptor_from(int fd, std::uint64_t begin, std::uint64_t known);

// A whole file mapped read-only, its pages mapped in by the one call that
// maps it. Reading a file of a megabyte this way costs a tenth of copying it
// into fresh memory, whose every page the copy faults in. Only for files this
// program replaces in one step (replace_file_atomically and the variants
// below) and never shortens in place: a mapped file cut short by another
// process would fault its reader.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view text() const noexcept { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) noexcept : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Creates `path` and its missing parents, each new folder with mode 0700;
// existing folders are fine and kept as they are. Fails with ENOTDIR when a
// component is not a folder.
Result<void> create_private_folders(const std::filesystem::path& path);

// Takes group and other access away from an existing folder of the user's
// that has any: the folder made by an older version under a umask of 022. One
// stat when there is nothing to do; a folder that is missing, not the
// user's or cannot be changed is left alone.
void make_folder_private(const std::filesystem::path& path) noexcept;

// Creates `path` (mode 0600, failing when it exists), writes `bytes`, syncs
// and closes it.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` with `bytes` in one step: a temporary file beside it is
// written and synced, renamed over `path`, and the folder is synced, so a
// crash or a concurrent reader sees either the old or the new contents.
// The temporaries of earlier replacements whose process was killed before
// its rename ("<name>.<pid>.tmp" of a process that is gone) are removed.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Writes a file's contents to the descriptor it is given (in pieces, so a
// large file need not be held whole in memory); the OS error otherwise.
using FileContents = std::function<Result<void>(int fd)>;

// As replace_file_atomically, the contents written by `produce`, synced
// before the rename but without a sync of the folder after it: for a file
// that must never be found torn but whose previous version coming back
// after a crash costs only work done again (the cache of indexed files). On
// the journaling file systems the program runs on, metadata reaches the
// disk in order: the new name is durable no later than the next sync of
// anything else in the folder. A failure leaves the old file as it was.
Result<void> replace_file_entry_unsynced(const std::filesystem::path& path, const FileContents& produce);

// A replacement of a file written beside it ("<name>.<pid>.tmp", as
// replace_file_entry_unsynced writes it) but not yet put in its place: the
// contents are made and written ahead, while what the file must not name
// before it is durable is being committed elsewhere, and only the sync and
// the rename are left for after that. The write goes to the page cache
// alone, so it does not hold up the other commit's syncs. One for a path at
// a time in a process. A replacement never put in place is removed when it
// goes; a crash leaves only a temporary, which a later replacement removes.
class StagedReplacement {
 public:
  static Result<StagedReplacement> write(const std::filesystem::path& path, const FileContents& produce);
  StagedReplacement(StagedReplacement&& other) noexcept;
  StagedReplacement& operator=(StagedReplacement&& other) noexcept;
  StagedReplacement(const StagedReplacement&) = delete;
  StagedReplacement& operator=(const StagedReplacement&) = delete;
  ~StagedReplacement();

  // Syncs the temporary and renames it over the file (the folder is not
  // synced, as by replace_file_entry_unsynced). A failure leaves the old
  // file as it was and removes the temporary; called once.
  Result<void> put_in_place();

 private:
  StagedReplacement(std::filesystem::path path, std::filesystem::path temporary, int unsynced) noexcept
      : path_(std::move(path)), temporary_(std::move(temporary)), unsynced_(unsynced) {}
  std::filesystem::path path_;
  std::filesystem::path temporary_;  // empty once put in place or moved from
  int unsynced_ = -1;                // the temporary's descriptor while its sync is left to put_in_place
};

// As replace_file_atomically, without syncing the file or the folder: for
// the records that only save later processes work and carry a checksum (the
// checked segments, the listed folders). After a crash the reader finds the
// old record, the new one, or one it refuses and does the work again; none
// of these is worth two disk flushes on every update. The temporaries of
// killed runs are looked for once per path a process, not at every
// replacement.
Result<void> replace_record_file(const std::filesystem::path& path, std::string_view bytes);

// The checksum of the program's small record files (FNV-1a, 64 bits):
// enough to tell a record cut short or changed by hand from one this program
// wrote.
std::uint64_t record_checksum(std::string_view bytes) noexcept;
// The checksum of the bytes before `bytes` (their record_checksum) carried
// on over `bytes`: the checksum of both together.
std::uint64_t record_checksum(std::string_view bytes, std::uint64_t before) noexcept;

}  // namespace threadseek
