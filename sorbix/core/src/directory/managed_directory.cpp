#include "sorbix/directory/managed_directory.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "sorbix/common/assert.h"
#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/common/utf8.h"
#include "sorbix/common/version.h"
#include "sorbix/directory/footer.h"
#include "sorbix/json/json.h"

namespace sorbix::directory {
namespace {

constexpr std::string_view kTarget = "sorbix::directory::managed_directory";

bool never_recorded(const std::filesystem::path& path) {
  const std::string& s = path.native();
  return !s.empty() && s[0] == '.' && utf8::is_valid(s);
}

// The recorded names, as the JSON reader sees them. Only a JSON array of
// strings is a valid record.
// Returns the reader's error, if any.
std::optional<std::string> parse_managed(std::string_view text, std::unordered_set<std::string>& names) {
  json::Document doc;
  auto root = doc.parse(text);
  if (!root) return root.error().debug_string();
  if (!root->is_array()) return json::invalid_type(*root, "a sequence").debug_string();
  for (json::Node item : root->items()) {
    auto s = item.as_string();
    if (!item.is_string() || !s) return json::invalid_type(item, "path string").debug_string();
    names.emplace(*s);
  }
  return std::nullopt;
}

}  // namespace

sorbix::Result<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto meta = std::make_shared<MetaInformation>();
  auto bytes = directory->atomic_read(std::string(kManagedFile));
  if (bytes) {
    const std::string text = utf8::lossy(*bytes);
    std::unordered_set<std::string> names;
    if (auto error = parse_managed(text, names)) {
      return std::unexpected(SorbixError::data_corruption(DataCorruption::in_file(
          std::string(kManagedFile), fmt::format("Managed file cannot be deserialized: {}. ", *error))));
    }
    // Only plain names inside the folder are ours. A damaged or planted entry
    // ("../x", "/abs", "sub/x") is dropped, so no collection ever acts on it.
    for (auto it = names.begin(); it != names.end();) {
      if (!is_plain_file_name(*it)) {
        LOG_WARN(kTarget, "Ignoring managed path {}: not a plain file name", debug_quote(*it));
        it = names.erase(it);
      } else {
        ++it;
      }
    }
    meta->managed_paths = std::move(names);
  } else {
    const OpenReadError& err = bytes.error();
    switch (err.kind()) {
      case OpenReadError::Kind::FileDoesNotExist:
        break;
      case OpenReadError::Kind::IoError:
        return std::unexpected(SorbixError::open_read(err));
      case OpenReadError::Kind::IncompatibleIndex:
        return std::unexpected(SorbixError::incompatible_index(*err.incompatibility()));
    }
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

ManagedDirectory::ManagedDirectory(const ManagedDirectory& other)
    : Directory(other), directory_(other.directory_->box_clone()), meta_(other.meta_) {}

ManagedDirectory& ManagedDirectory::operator=(const ManagedDirectory& other) {
  if (this != &other) {
    directory_ = other.directory_->box_clone();
    meta_ = other.meta_;
  }
  return *this;
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const { return std::make_unique<ManagedDirectory>(*this); }

std::string ManagedDirectory::debug() const {
  std::vector<std::string> names = managed_paths();
  std::string list;
  for (const auto& n : names) {
    if (!list.empty()) list += ", ";
    list += debug_quote(n);
  }
  return fmt::format("ManagedDirectory {{ directory: {}, meta_informations: RwLock {{ data: MetaInformation {{ "
                     "managed_paths: {{{}}} }} }} }}",
                     directory_->debug(), list);
}

std::vector<std::string> ManagedDirectory::managed_paths() const {
  std::shared_lock lock(meta_->mutex);
  std::vector<std::string> out(meta_->managed_paths.begin(), meta_->managed_paths.end());
  std::sort(out.begin(), out.end());
  return out;
}

io::Status ManagedDirectory::save_managed_paths() const {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_array();
  for (const auto& name : meta_->managed_paths) {
    if (!utf8::is_valid(name)) {
      return io::invalid_data("path contains invalid UTF-8 characters");
    }
    w.value(std::string_view(name));
  }
  w.end_array();
  out.push_back('\n');
  // The record is whole after a crash either way; its folder entry needs no
  // sync of its own. A crash that brings back the previous record costs
  // nothing: the journal commits folder changes in order, so a file created
  // after this replacement is durable only together with it, and a name
  // the previous record still holds is one more candidate that the next
  // collection finds gone (docs/DESIGN.md, Durability).
  return directory_->atomic_write_entry_unsynced(std::string(kManagedFile),
                                                 {reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
}

io::Status ManagedDirectory::register_file(const std::filesystem::path& path) const {
  if (never_recorded(path)) return {};
  // The engine names its files plainly; anything else could not be
  // collected safely later, so it is refused before it is created.
  if (!is_plain_file_name(path)) return std::unexpected(unsafe_path_error(path));
  std::unique_lock lock(meta_->mutex);
  if (!meta_->managed_paths.insert(path.native()).second) return {};
  if (auto st = save_managed_paths(); !st) return st;
  if (meta_->managed_paths.size() <= 1) {
    // The first record created ".managed.json": make its name durable.
    return directory_->sync_directory();
  }
  return {};
}

io::Status ManagedDirectory::register_files(std::span<const std::filesystem::path> paths) const {
  for (const auto& path : paths) {
    if (!never_recorded(path) && !is_plain_file_name(path)) return std::unexpected(unsafe_path_error(path));
  }
  std::unique_lock lock(meta_->mutex);
  const bool first = meta_->managed_paths.empty();
  bool added = false;
  for (const auto& path : paths) {
    if (!never_recorded(path)) added = meta_->managed_paths.insert(path.native()).second || added;
  }
  if (!added) return {};
  if (auto st = save_managed_paths(); !st) return st;
  return first ? directory_->sync_directory() : io::Status{};
}

std::expected<std::pair<Footer, FileSlice>, OpenReadError> ManagedDirectory::read_footed(
    const std::filesystem::path& path) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& slice, directory_->open_read(path));
  auto split = Footer::extract(slice);
  if (!split) return std::unexpected(OpenReadError::io(std::move(split.error()), path));
  const Version& found = split->first.version;
  if (!is_readable_index_format(found.index_format_version)) {
    return std::unexpected(
        OpenReadError::incompatible_index(Incompatibility::format_version_mismatch(engine_version(), found)));
  }
  return std::move(*split);
}

std::expected<FileSlice, OpenReadError> ManagedDirectory::open_read(const std::filesystem::path& path) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& split, read_footed(path));
  return std::move(split.second);
}

std::expected<FileSlice, OpenReadError> ManagedDirectory::open_read_checked(const std::filesystem::path& path) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& split, read_footed(path));
  auto& [footer, body] = split;
  auto bytes = body.read_bytes();
  if (!bytes) return std::unexpected(OpenReadError::io(std::move(bytes.error()), path));
  const std::uint32_t actual = crc32(bytes->bytes());
  if (actual != footer.crc) {
    return std::unexpected(OpenReadError::io(
        io::invalid_data(fmt::format("Checksum mismatch: the footer records {:08x}, the body has {:08x}. File "
                                     "corrupted.",
                                     footer.crc, actual))
            .error(),
        path));
  }
  return std::move(body);
}

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::get_file_handle(
    const std::filesystem::path& path) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& body, open_read(path));
  return body.as_handle();
}

std::expected<void, DeleteError> ManagedDirectory::delete_file(const std::filesystem::path& path) const {
  return directory_->delete_file(path);
}

std::expected<bool, OpenReadError> ManagedDirectory::exists(const std::filesystem::path& path) const {
  return directory_->exists(path);
}

std::expected<WritePtr, OpenWriteError> ManagedDirectory::open_write(const std::filesystem::path& path) const {
  if (auto st = register_file(path); !st) return std::unexpected(OpenWriteError::io(std::move(st.error()), path));
  SORBIX_ASSIGN_OR_RETURN(auto&& write, directory_->open_write(path));
  auto sink = std::move(write).into_inner();
  SORBIX_ASSERT(sink.has_value(), "buffer should be empty");
  return WritePtr(std::make_unique<FooterProxy>(std::move(*sink)));
}

std::expected<std::vector<std::uint8_t>, OpenReadError> ManagedDirectory::atomic_read(
    const std::filesystem::path& path) const {
  return directory_->atomic_read(path);
}

io::Status ManagedDirectory::atomic_write(const std::filesystem::path& path,
                                          std::span<const std::uint8_t> data) const {
  if (auto st = register_file(path); !st) return st;
  return directory_->atomic_write(path, data);
}

io::Status ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }

void ManagedDirectory::remove_abandoned_temporary_files() const { directory_->remove_abandoned_temporary_files(); }

std::expected<DirectoryLock, LockError> ManagedDirectory::acquire_lock(const Lock& lock) const {
  return directory_->acquire_lock(lock);
}

sorbix::Result<WatchHandle> ManagedDirectory::watch(WatchCallback callback,
                                                    std::optional<std::uint32_t> seen_checksum) const {
  return directory_->watch(std::move(callback), seen_checksum);
}

sorbix::Result<GarbageCollectionResult> ManagedDirectory::garbage_collect_files(
    const LivingFilesProvider& living_files) const {
  LOG_INFO(kTarget, "Garbage collect");
  // A write killed halfway leaves its temporary file, which no record names.
  directory_->remove_abandoned_temporary_files();
  std::vector<std::string> to_delete;
  {
    std::shared_lock record_lock(meta_->mutex);
    auto meta_guard = directory_->acquire_lock(meta_lock());
    if (!meta_guard) {
      LOG_ERROR(kTarget, "Failed to acquire lock for GC");
      return std::unexpected(SorbixError::lock_failure(std::move(meta_guard.error()), std::nullopt));
    }
    std::unordered_set<std::string> living;
    for (const auto& p : living_files()) living.insert(p.native());
    living.insert("meta.json");
    for (const auto& name : meta_->managed_paths) {
      if (living.contains(name)) continue;
      // Never act on a name that could reach outside the folder.
      if (!is_plain_file_name(name)) continue;
      to_delete.push_back(name);
    }
    // The meta lock guard is released first, then the record lock.
  }

  // One deletion after the other: spread over helper threads they were no
  // faster on a journaled file system (docs/bench-log/threads.md).
  GarbageCollectionResult result;
  for (const std::string& name : to_delete) {
    const std::expected<void, DeleteError> deleted = directory_->delete_file(name);
    if (deleted) {
      LOG_INFO(kTarget, "Deleted {}", debug_quote(name));
      result.deleted_files.emplace_back(name);
    } else if (deleted.error().kind() == DeleteError::Kind::FileDoesNotExist) {
      result.deleted_files.emplace_back(name);
    } else {
      LOG_ERROR(kTarget, "Failed to delete {}", debug_quote(name));
      result.failed_to_delete_files.emplace_back(name);
    }
  }

  if (!result.deleted_files.empty()) {
    std::unique_lock lock(meta_->mutex);
    for (const auto& p : result.deleted_files) meta_->managed_paths.erase(p.native());
    // No folder sync first: the deletions reach the journal before the
    // record's replacement, so a crash never keeps a record without the
    // names whose files it brings back.
    SORBIX_TRY_WITH(SorbixError::io, save_managed_paths());
  }
  return result;
}

}  // namespace sorbix::directory
