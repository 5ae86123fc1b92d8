#pragma once
// Small POSIX helpers shared by the directory implementations.

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "sorbix/common/io_error.h"

namespace sorbix::directory::detail {

// Owns one descriptor; closes it when released.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// fdatasync, retried while interrupted.
inline io::Status data_sync(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(io::IoError::from_errno(errno));
  }
  return {};
}

// The error with the path it happened at. The plain path: this text is read
// by people, not parsed.
inline io::IoError with_path_context(const io::IoError& error, const std::filesystem::path& path) {
  return io::IoError(error.kind(), fmt::format("{} at path {}", error.display(), path.string()));
}

}  // namespace sorbix::directory::detail
