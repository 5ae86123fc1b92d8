#pragma once
// Directory over one folder of the file system. Files are read by mapping
// them whole, read-only; maps are cached by path through weak references so
// every reader of a file shares one map while any of them holds it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "sorbix/directory/directory.h"

namespace sorbix::directory {

class MmapDirectory final : public Directory {
 public:
  // The poll interval of the meta-file watcher is a parameter so tests can
  // observe a change without waiting half a second per poll.
  static std::expected<MmapDirectory, OpenDirectoryError> open(
      const std::filesystem::path& path,
      std::chrono::milliseconds watch_poll_interval = FileWatcher::kDefaultPollInterval);

  std::unique_ptr<Directory> box_clone() const override;
  // "MmapDirectory("<root>")".
  std::string debug() const override;

  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const override;
  std::expected<void, DeleteError> delete_file(const std::filesystem::path& path) const override;
  std::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  std::expected<WritePtr, OpenWriteError> open_write(const std::filesystem::path& path) const override;
  std::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::filesystem::path& path) const override;
  io::Status atomic_write(const std::filesystem::path& path, std::span<const std::uint8_t> data) const override;
  io::Status atomic_write_entry_unsynced(const std::filesystem::path& path,
                                         std::span<const std::uint8_t> data) const override;
  io::Status sync_directory() const override;
  [[nodiscard]] std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  sorbix::Result<WatchHandle> watch(WatchCallback callback,
                                    std::optional<std::uint32_t> seen_checksum = std::nullopt) const override;
  // The regular files of the folder named ".tmp" and six letters or digits
  // that no atomic_write of this process (through any handle) is using.
  void remove_abandoned_temporary_files() const override;

  // The folder, absolute and with links resolved.
  const std::filesystem::path& root_path() const noexcept;

  struct CacheInfo {
    std::uint64_t hit = 0;
    std::uint64_t miss = 0;
    // Paths whose map is still held by some reader.
    std::vector<std::filesystem::path> mapped;
    // Entries the cache keeps, held or not.
    std::size_t entries = 0;
  };
  CacheInfo cache_info() const;

 private:
  struct Inner;
  explicit MmapDirectory(std::shared_ptr<Inner> inner) noexcept : inner_(std::move(inner)) {}
  // A temporary file written and synced, renamed over `path`; the folder
  // synced after the rename when `sync_entry`.
  io::Status replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                          bool sync_entry) const;
  std::shared_ptr<Inner> inner_;
};

}  // namespace sorbix::directory

namespace sorbix {
using directory::MmapDirectory;
}  // namespace sorbix
