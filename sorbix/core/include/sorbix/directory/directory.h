#pragma once
// The engine's interface to an index folder. Every index file is named by a
// path relative to the folder; implementations refuse absolute paths and
// paths with a ".." component.
//
// A Directory object is a handle: copies made with box_clone share all state
// (map cache, watcher, managed-file record), and every operation is safe to
// call from several threads at once. Operations are const because they act
// on the shared state, not on the handle.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorbix/common/error.h"
#include "sorbix/common/file_slice.h"
#include "sorbix/common/io_error.h"
#include "sorbix/directory/lock.h"
#include "sorbix/directory/terminating_write.h"
#include "sorbix/directory/watch.h"

namespace sorbix::directory {

// Deleting a file (the engine's path I/O error shape, common/error.h).
using sorbix::DeleteError;

class Directory {
 public:
  Directory() = default;
  Directory(const Directory&) = default;
  Directory& operator=(const Directory&) = default;
  virtual ~Directory() = default;

  virtual std::unique_ptr<Directory> box_clone() const = 0;
  virtual std::string debug() const = 0;

  // A shared handle over the whole file.
  virtual std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const = 0;
  // Default: a slice over get_file_handle.
  virtual std::expected<FileSlice, OpenReadError> open_read(const std::filesystem::path& path) const;
  virtual std::expected<void, DeleteError> delete_file(const std::filesystem::path& path) const = 0;
  virtual std::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const = 0;
  // A new file, created exclusively; complete only once terminated.
  virtual std::expected<WritePtr, OpenWriteError> open_write(const std::filesystem::path& path) const = 0;
  virtual std::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::filesystem::path& path) const = 0;
  // Replaces the whole file in one step; durable (name included) on success.
  virtual io::Status atomic_write(const std::filesystem::path& path, std::span<const std::uint8_t> data) const = 0;
  // Replaces the whole file in one step as atomic_write does, its data
  // synced, but leaves its folder entry to the next folder sync: after a
  // crash before that sync the file holds its new or its previous content,
  // whole either way. For records whose previous content is still sound
  // (".managed.json", whose names are only ever candidates for deletion).
  // A data sync that fails is remembered as a finished file's is: every
  // later commit point of the folder fails with it. Default: atomic_write.
  virtual io::Status atomic_write_entry_unsynced(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> data) const {
    return atomic_write(path, data);
  }
  virtual io::Status sync_directory() const = 0;
  [[nodiscard]] virtual std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const = 0;
  // Runs the callback whenever "meta.json" is seen to change.
  // `seen_checksum` (FileWatcher::checksum_of) is that of the content the
  // caller has already read, so that content is not reported as a change.
  virtual sorbix::Result<WatchHandle> watch(WatchCallback callback,
                                            std::optional<std::uint32_t> seen_checksum = std::nullopt) const = 0;
  // Removes the temporary files of atomic writes that never finished (their
  // process was killed between creating and renaming one): only files named
  // as atomic_write names its temporaries, never one that a write of this
  // process is using. Only the holder of the index writer calls it (it is
  // the only one that writes). Nothing to do by default.
  virtual void remove_abandoned_temporary_files() const {}
};

// Relative, non-empty, and without a ".." component.
bool is_safe_relative_path(const std::filesystem::path& path) noexcept;
// One component: no separator, not "." or "..", not empty.
bool is_plain_file_name(const std::filesystem::path& path) noexcept;
// InvalidInput error naming the refused path.
io::IoError unsafe_path_error(const std::filesystem::path& path);

}  // namespace sorbix::directory

namespace sorbix {
using directory::Directory;
using directory::DirectoryLock;
using directory::TerminatingWrite;
using directory::WatchCallback;
using directory::WatchHandle;
using directory::WritePtr;
}  // namespace sorbix
