#include "threadseek/logs/log_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include <xxhash.h>

#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"
#include "sorbix/common/work_pool.h"
#include "threadseek/base/file_io.h"
#include "threadseek/logs/discovery.h"
#include "xxh3_avx2.h"

namespace threadseek {
namespace {

// The reads of a prefix: small enough to stay in the processor's cache
// between the read and the checksum, large enough that the system calls
// cost little beside the copy.
constexpr std::size_t kReadBytes = 256 * 1024;
// The kernel copies into a buffer that starts on a page much faster than
// into one that does not, and malloc gives a buffer this large 16 bytes past
// a page (docs/BENCHMARKS.md, Small updates).
constexpr std::align_val_t kReadAlignment{4096};

struct FreeAligned {
  void operator()(char* buffer) const noexcept { ::operator delete[](buffer, kReadAlignment); }
};
using ReadBuffer = std::unique_ptr<char[], FreeAligned>;

ReadBuffer read_buffer() { return ReadBuffer(static_cast<char*>(::operator new[](kReadBytes, kReadAlignment))); }

// Hands the bytes of `fd` from `begin` to `end` to `take`, read into
// `buffer`; whether the file had them all.
template <class Take>
Result<bool> read_range(int fd, std::uint64_t begin, std::uint64_t end, char* buffer, const Take& take) {
  std::uint64_t at = begin;
  while (at < end) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, end - at));
    const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (got == 0) return false;
    take(std::string_view(buffer, static_cast<std::size_t>(got)));
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool is_file_of(const struct stat& info, const LogPrefix& prefix) {
  return static_cast<std::uint64_t>(info.st_dev) == prefix.device &&
         static_cast<std::uint64_t>(info.st_ino) == prefix.inode;
}

// XXH3 updates fail only for a null state or null bytes with a length,
// neither of which can be given here.
void hash_on(XXH3_state_s* state, std::string_view bytes) noexcept {
  if (log_bytes_internal::xxh3_avx2_available()) {
    log_bytes_internal::xxh3_update_avx2(state, bytes.data(), bytes.size());
  } else {
    (void)XXH3_64bits_update(state, bytes.data(), bytes.size());
  }
}

}  // namespace

namespace log_bytes_internal {

bool xxh3_avx2_available() noexcept {
#if defined(THREADSEEK_XXH3_AVX2)
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
#else
  return false;
#endif
}

}  // namespace log_bytes_internal

// Checks the first `length` bytes of a descriptor into a fresh LogChecksum:
// each whole piece is read and hashed by whichever thread takes it next, and
// the last piece, when it is not whole, goes into the checksum's state of
// the piece being filled, so that bytes fed after the prefix carry on from
// it. The pieces are handed out in order from one counter, so the threads
// read the file front to back between them.
class PrefixCheck {
 public:
  static Result<bool> read(int fd, std::uint64_t length, LogChecksum& checksum) {
    const std::uint64_t whole = length / kLogChecksumPieceBytes;
    const std::uint64_t pieces = whole + (length % kLogChecksumPieceBytes != 0 ? 1 : 0);
    if (pieces < 2) {
      // No helper for a log of one piece: it costs what one read of it
      // costs.
      const ReadBuffer buffer = read_buffer();
      return read_range(fd, 0, length, buffer.get(), [&](std::string_view bytes) { checksum.update(bytes); });
    }
    std::vector<std::uint64_t> digests(whole);
    // Each piece's read, written by the one thread that read it and looked
    // at once they have all ended.
    std::vector<Result<bool>> reads(pieces, true);
    XXH3_state_s* const last = checksum.piece_.get();
    // Each thread's read buffer, and the checksum whose state hashes the
    // whole pieces it takes.
    struct Reader {
      ReadBuffer buffer = read_buffer();
      LogChecksum scratch;
    };
    const auto piece = [&](Reader& reader, std::size_t i) {
      const std::uint64_t begin = i * kLogChecksumPieceBytes;
      const std::uint64_t end = std::min<std::uint64_t>(begin + kLogChecksumPieceBytes, length);
      XXH3_state_s* const into = i < whole ? reader.scratch.piece_.get() : last;
      (void)XXH3_64bits_reset(into);
      reads[i] = read_range(fd, begin, end, reader.buffer.get(), [into](std::string_view bytes) { hash_on(into, bytes); });
      // The prefix is not proven: no more pieces are worth reading.
      if (!reads[i] || !*reads[i]) return false;
      if (i < whole) digests[i] = XXH3_64bits_digest(into);
      return true;
    };
    const std::size_t threads =
        static_cast<std::size_t>(std::min<std::uint64_t>(pieces, sorbix::work_pool::capacity()));
    sorbix::run_together(static_cast<std::size_t>(pieces), threads, [] { return Reader(); }, piece);
    for (Result<bool>& read : reads) {
      if (!read || !*read) return read;
    }
    checksum.pieces_ = std::move(digests);
    checksum.length_ = length;
    return true;
  }
};

void LogChecksum::Free::operator()(XXH3_state_s* state) const noexcept { XXH3_freeState(state); }

LogChecksum::LogChecksum() : piece_(XXH3_createState()) {
  if (!piece_) throw std::bad_alloc();
  // Fails only for a null state.
  (void)XXH3_64bits_reset(piece_.get());
}
LogChecksum::LogChecksum(LogChecksum&&) noexcept = default;
LogChecksum& LogChecksum::operator=(LogChecksum&&) noexcept = default;
LogChecksum::~LogChecksum() = default;

void LogChecksum::update(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto filled = static_cast<std::size_t>(length_ % kLogChecksumPieceBytes);
    const std::size_t take = std::min(bytes.size(), kLogChecksumPieceBytes - filled);
    hash_on(piece_.get(), bytes.substr(0, take));
    length_ += take;
    bytes.remove_prefix(take);
    if (filled + take == kLogChecksumPieceBytes) {
      pieces_.push_back(XXH3_64bits_digest(piece_.get()));
      (void)XXH3_64bits_reset(piece_.get());
    }
  }
}

std::uint64_t LogChecksum::digest() const {
  std::vector<std::uint8_t> words((pieces_.size() + 2) * sizeof(std::uint64_t));
  std::size_t at = 0;
  const auto put = [&](std::uint64_t word) {
    sorbix::store_u64_le(words.data() + at, word);
    at += sizeof word;
  };
  for (const std::uint64_t piece : pieces_) put(piece);
  if (length_ % kLogChecksumPieceBytes != 0) put(XXH3_64bits_digest(piece_.get()));
  put(length_);
  return XXH3_64bits(words.data(), at);
}

std::uint64_t log_checksum(std::string_view bytes) {
  LogChecksum checksum;
  checksum.update(bytes);
  return checksum.digest();
}

Result<std::optional<LogPastPrefix>> read_log_past_prefix(int fd, const struct stat& info, const LogPrefix& prefix) {
  const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (!is_file_of(info, prefix) || size < prefix.length) return std::nullopt;
  LogPastPrefix out;
  SORBIX_ASSIGN_OR_RETURN(const bool complete, PrefixCheck::read(fd, prefix.length, out.checksum));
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
  return log_sighting_as_recorded(path, prefix).has_value();
}

timespec sighting_clock() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

LogSighting sight_log(int fd, const struct stat& info, const timespec& clock) noexcept {
  // Seconds a change time must lie before the clock on a file system whose
  // times may be coarser than the clock's tick.
  constexpr time_t kCoarseSeconds = 2;
  const timespec& changed = info.st_ctim;
  const bool before_clock =
      changed.tv_sec < clock.tv_sec || (changed.tv_sec == clock.tv_sec && changed.tv_nsec < clock.tv_nsec);
  const bool fine_times = changed.tv_nsec != 0 && local_file_system(fd);
  return LogSighting{.identity = file_identity(info),
                     .settles = (before_clock && fine_times) || changed.tv_sec + kCoarseSeconds < clock.tv_sec};
}

std::optional<LogSighting> log_sighting_as_recorded(const std::filesystem::path& path, const LogPrefix& prefix) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  const timespec clock = sighting_clock();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !is_file_of(info, prefix) ||
      static_cast<std::uint64_t>(info.st_size) != prefix.length) {
    return std::nullopt;
  }
  LogChecksum checksum;
  const Result<bool> complete = PrefixCheck::read(fd.get(), prefix.length, checksum);
  if (!complete || !*complete || checksum.digest() != prefix.checksum) return std::nullopt;
  // Nothing after them: a log that grew while it was read is not the one
  // recorded.
  char past = 0;
  ssize_t got = 0;
  do {
    got = ::pread(fd.get(), &past, 1, static_cast<off_t>(prefix.length));
  } while (got < 0 && errno == EINTR);
  if (got != 0) return std::nullopt;
  return sight_log(fd.get(), info, clock);
}

}  // namespace threadseek
