/*
 * Writes go straight to the descriptor, unbuffered, until termination syncs it or gives it away.
 */
#include "directory/safe_file_writer.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <unistd.h>

#include "directory/deferred_syncs.h"
#include "fd_util.h"

namespace sorbix::directory {

SafeFileWriter::~SafeFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

io::Result<std::size_t> SafeFileWriter::write(std::span<const std::uint8_t> bytes) {
  // Capped so the count fits ::write's signed result; fewer bytes than given may be written.
  const std::size_t len = std::min<std::size_t>(bytes.size(), std::numeric_limits<ssize_t>::max());
  const ssize_t n = ::write(fd_, bytes.data(), len);
  if (n < 0) return std::unexpected(io::IoError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

io::Status SafeFileWriter::terminate_ref() {
  // The -1 left behind keeps the destructor from closing the handed-over descriptor.
  if (deferred_ && fd_ >= 0) return deferred_->keep(std::exchange(fd_, -1), path_);
  return detail::data_sync(fd_);
}

}  // namespace sorbix::directory
