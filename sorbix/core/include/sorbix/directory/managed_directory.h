#pragma once
// The directory the engine works through. It wraps another directory and
//  - records in ".managed.json" every file the engine creates, before the
//    file exists, so garbage collection only ever deletes its own files;
//  - appends the footer to every file written with open_write and checks and
//    strips it in open_read, refusing unsupported index formats (the body's
//    checksum is compared only by open_read_checked);
//  - deletes recorded files no live segment needs (garbage_collect_files).
// Names starting with "." (lock files, temporary files) are never recorded.

#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "sorbix/directory/directory.h"
#include "sorbix/directory/footer.h"

namespace sorbix::directory {

struct GarbageCollectionResult {
  std::vector<std::filesystem::path> deleted_files;
  std::vector<std::filesystem::path> failed_to_delete_files;
};

// The files still in use (the component files of every live segment). Called
// while the managed-file record and the meta lock are held, so it must not
// register files itself. "meta.json" is always kept and need not be listed.
using LivingFilesProvider = std::function<std::vector<std::filesystem::path>()>;

class ManagedDirectory final : public Directory {
 public:
  static constexpr std::string_view kManagedFile = ".managed.json";

  static sorbix::Result<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  ManagedDirectory(const ManagedDirectory& other);
  ManagedDirectory& operator=(const ManagedDirectory& other);
  ManagedDirectory(ManagedDirectory&&) noexcept = default;
  ManagedDirectory& operator=(ManagedDirectory&&) noexcept = default;

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug() const override;

  // The body, footer removed.
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const override;
  std::expected<FileSlice, OpenReadError> open_read(const std::filesystem::path& path) const override;
  std::expected<void, DeleteError> delete_file(const std::filesystem::path& path) const override;
  // open_read that also compares the body with the footer's CRC-32, reading
  // the whole file: for readers that read it all anyway (merges) and for
  // checks of the index. A mismatch is an IoError of kind invalid-data,
  // "Checksum mismatch: ...". Plain open_read never compares, so opening a
  // segment for a search reads nothing it does not need.
  std::expected<FileSlice, OpenReadError> open_read_checked(const std::filesystem::path& path) const;
  std::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  // Registers the name, then a writer whose termination appends the footer.
  std::expected<WritePtr, OpenWriteError> open_write(const std::filesystem::path& path) const override;
  std::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::filesystem::path& path) const override;
  io::Status atomic_write(const std::filesystem::path& path, std::span<const std::uint8_t> data) const override;
  io::Status sync_directory() const override;
  void remove_abandoned_temporary_files() const override;  // forwarded
  [[nodiscard]] std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  sorbix::Result<WatchHandle> watch(WatchCallback callback,
                                    std::optional<std::uint32_t> seen_checksum = std::nullopt) const override;

  // Deletes every recorded file that is neither living nor "meta.json".
  // Failed deletions stay recorded and are retried by the next collection.
  sorbix::Result<GarbageCollectionResult> garbage_collect_files(const LivingFilesProvider& living_files) const;

  // Records names of files that were made elsewhere and moved into this
  // folder (an index built aside and swapped in), with one write of
  // ".managed.json", so that a later collection deletes them once no segment
  // needs them. Names starting with "." are skipped; a name that is not a
  // plain file name is refused and nothing is recorded.
  io::Status register_files(std::span<const std::filesystem::path> paths) const;

  // The recorded names, sorted (inspection and tests).
  std::vector<std::string> managed_paths() const;

  const Directory& inner() const noexcept { return *directory_; }

 private:
  struct MetaInformation {
    mutable std::shared_mutex mutex;
    std::unordered_set<std::string> managed_paths;
  };

  ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<MetaInformation> meta) noexcept
      : directory_(std::move(directory)), meta_(std::move(meta)) {}

  io::Status register_file(const std::filesystem::path& path) const;
  std::expected<std::pair<Footer, FileSlice>, OpenReadError> read_footed(const std::filesystem::path& path) const;
  // Caller holds the record's lock.
  io::Status save_managed_paths() const;

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<MetaInformation> meta_;
};

}  // namespace sorbix::directory

namespace sorbix {
using directory::GarbageCollectionResult;
using directory::ManagedDirectory;
}  // namespace sorbix
