/*
 * Builds the base open_read on top of get_file_handle, and holds the checks that accept or refuse
 * a path by its text alone, without touching the file system.
 */
#include "sorbix/directory/directory.h"

#include <fmt/format.h>

#include "sorbix/common/try.h"

namespace sorbix::directory {

std::expected<FileSlice, OpenReadError> Directory::open_read(const std::filesystem::path& path) const {
  SORBIX_ASSIGN_OR_RETURN(auto&& handle, get_file_handle(path));
  return FileSlice(std::move(handle));
}

bool is_safe_relative_path(const std::filesystem::path& path) noexcept {
  if (path.empty() || path.has_root_path()) return false;
  if (path.native().find('\0') != std::string::npos) return false;
  for (const auto& part : path) {
    // Whole components are compared, so "a/../b" is refused while "a..b" passes.
    if (part == "..") return false;
  }
  return true;
}

// Stricter than is_safe_relative_path: "sub/x" passes there but fails here.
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
