#include "sorbix/directory/directory.h"

#include <fmt/format.h>

namespace sorbix::directory {

DeleteError DeleteError::file_does_not_exist(std::filesystem::path path) {
  DeleteError e;
  e.kind_ = Kind::FileDoesNotExist;
  e.path_ = std::move(path);
  return e;
}

DeleteError DeleteError::io(io::IoError error, std::filesystem::path filepath) {
  DeleteError e;
  e.kind_ = Kind::IoError;
  e.path_ = std::move(filepath);
  e.io_ = std::make_shared<const io::IoError>(std::move(error));
  return e;
}

std::string DeleteError::display() const {
  if (kind_ == Kind::FileDoesNotExist) {
    return fmt::format("File does not exist: '{}'.", path_.string());
  }
  return fmt::format("The following IO error happened while deleting file '{}': '{}'.", path_.string(),
                     io_->display());
}

std::string DeleteError::debug() const {
  if (kind_ == Kind::FileDoesNotExist) {
    return fmt::format("FileDoesNotExist({})", debug_path(path_));
  }
  return fmt::format("IoError {{ io_error: {}, filepath: {} }}", io_->debug(), debug_path(path_));
}

std::expected<FileSlice, OpenReadError> Directory::open_read(const std::filesystem::path& path) const {
  auto handle = get_file_handle(path);
  if (!handle) return std::unexpected(std::move(handle.error()));
  return FileSlice(std::move(*handle));
}

bool is_safe_relative_path(const std::filesystem::path& path) noexcept {
  if (path.empty() || path.has_root_path()) return false;
  if (path.native().find('\0') != std::string::npos) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

bool is_plain_file_name(const std::filesystem::path& path) noexcept {
  const std::string& s = path.native();
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

io::IoError unsafe_path_error(const std::filesystem::path& path) {
  return io::IoError(io::ErrorKind::InvalidInput,
                     fmt::format("Path {} is not a relative path inside the directory.", debug_path(path)));
}

}  // namespace sorbix::directory
