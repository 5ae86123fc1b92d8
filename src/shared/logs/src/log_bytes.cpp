#include "threadseek/logs/log_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include <xxhash.h>

#include "sorbix/common/try.h"
#include "threadseek/base/file_io.h"

namespace threadseek {
namespace {

// The reads of a prefix: small enough to stay in the processor's cache
// between the read and the checksum, large enough that the system calls
// cost little beside the copy.
constexpr std::size_t kPieceBytes = 256 * 1024;
// The kernel copies into a buffer that starts on a page much faster than
// into one that does not: malloc gives a buffer this large 16 bytes past a
// page, and 100 MB were read in 57 ms there against 21 ms page-aligned
// (this VM's processors, page cache warm).
constexpr std::align_val_t kPieceAlignment{4096};

struct FreeAligned {
  void operator()(char* piece) const noexcept { ::operator delete[](piece, kPieceAlignment); }
};

// Feeds the first `length` bytes of `fd` to `checksum`; whether the file had
// that many.
Result<bool> checksum_prefix(int fd, std::uint64_t length, LogChecksum& checksum) {
  const std::unique_ptr<char[], FreeAligned> buffer(
      static_cast<char*>(::operator new[](kPieceBytes, kPieceAlignment)));
  std::uint64_t at = 0;
  while (at < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, length - at));
    const ssize_t got = ::pread(fd, buffer.get(), want, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (got == 0) return false;
    checksum.update(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool is_file_of(const struct stat& info, const LogPrefix& prefix) {
  return static_cast<std::uint64_t>(info.st_dev) == prefix.device &&
         static_cast<std::uint64_t>(info.st_ino) == prefix.inode;
}

}  // namespace

void LogChecksum::Free::operator()(XXH3_state_s* state) const noexcept { XXH3_freeState(state); }

LogChecksum::LogChecksum() : state_(XXH3_createState()) {
  if (!state_) throw std::bad_alloc();
  XXH3_64bits_reset(state_.get());
}
LogChecksum::LogChecksum(LogChecksum&&) noexcept = default;
LogChecksum& LogChecksum::operator=(LogChecksum&&) noexcept = default;
LogChecksum::~LogChecksum() = default;

void LogChecksum::update(std::string_view bytes) noexcept {
  // Fails only for a null state or null bytes with a length, neither of
  // which can be given here.
  (void)XXH3_64bits_update(state_.get(), bytes.data(), bytes.size());
}

std::uint64_t LogChecksum::digest() const noexcept { return XXH3_64bits_digest(state_.get()); }

std::uint64_t log_checksum(std::string_view bytes) noexcept { return XXH3_64bits(bytes.data(), bytes.size()); }

Result<std::optional<LogPastPrefix>> read_log_past_prefix(int fd, const struct stat& info, const LogPrefix& prefix) {
  const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (!is_file_of(info, prefix) || size < prefix.length) return std::nullopt;
  LogPastPrefix out;
  SORBIX_ASSIGN_OR_RETURN(const bool complete, checksum_prefix(fd, prefix.length, out.checksum));
  if (!complete || out.checksum.digest() != prefix.checksum) return std::nullopt;
  // The reads above are positioned: the descriptor is still where it was,
  // at the file's start, which a prefix of 0 bytes reads on from.
  SORBIX_ASSIGN_OR_RETURN(out.bytes.bytes, read_descriptor_from(fd, prefix.length, size));
  out.bytes.begin = prefix.length;
  return out;
}

Result<std::optional<LogPastPrefix>> read_log_past_prefix(const std::filesystem::path& path, const LogPrefix& prefix) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error(errno));
  return read_log_past_prefix(fd.get(), info, prefix);
}

bool log_bytes_as_recorded(const std::filesystem::path& path, const LogPrefix& prefix) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !is_file_of(info, prefix) ||
      static_cast<std::uint64_t>(info.st_size) != prefix.length) {
    return false;
  }
  LogChecksum checksum;
  const Result<bool> complete = checksum_prefix(fd.get(), prefix.length, checksum);
  if (!complete || !*complete || checksum.digest() != prefix.checksum) return false;
  // Nothing after them: a log that grew while it was read is not the one
  // recorded.
  char past = 0;
  ssize_t got = 0;
  do {
    got = ::pread(fd.get(), &past, 1, static_cast<off_t>(prefix.length));
  } while (got < 0 && errno == EINTR);
  return got == 0;
}

}  // namespace threadseek
