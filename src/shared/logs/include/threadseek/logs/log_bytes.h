#pragma once
// A log's bytes as a pass indexed them: the checksum of a log's first bytes,
// and the reads that prove a log still begins with them. A grown log is read
// by its new lines only once every byte before them is proven the one
// indexed, and a log whose time proves nothing (it is not older than the
// second of its indexing) is proven unchanged by its bytes. One thread reads
// and hashes no faster than the memory copies, so the checksum is made of
// fixed pieces hashed on their own, and the pieces of a large log are read
// and checked on several threads of the work pool at once. The prefix is
// read through a small buffer per thread, never held whole, and never mapped
// (a log cut short while mapped would kill the process).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "threadseek/base/error.h"
#include "threadseek/base/file_io.h"
#include "threadseek/logs/log_reader.h"

struct XXH3_state_s;

namespace threadseek {

// The bytes of a log are cut in pieces of this many bytes from its start
// (the last one shorter, or none when the length is a multiple of it).
inline constexpr std::size_t kLogChecksumPieceBytes = std::size_t{4} << 20;

// The checksum of the bytes given so far, fed in any pieces: the digest is
// that of log_checksum over all of them together. It is XXH3-64 (seed 0) of
// the XXH3-64 of each piece of kLogChecksumPieceBytes in order, then of the
// byte count, each as 8 bytes little-endian. Pieces fed whole keep their
// digests; only the piece being filled is hashed on as bytes come.
class LogChecksum {
 public:
  LogChecksum();
  LogChecksum(LogChecksum&&) noexcept;
  LogChecksum& operator=(LogChecksum&&) noexcept;
  LogChecksum(const LogChecksum&) = delete;
  LogChecksum& operator=(const LogChecksum&) = delete;
  ~LogChecksum();

  void update(std::string_view bytes);
  std::uint64_t digest() const;

 private:
  // Reads the pieces of a prefix on several threads and hands their digests
  // over (log_bytes.cpp).
  friend class PrefixCheck;

  struct Free {
    void operator()(XXH3_state_s* state) const noexcept;
  };
  std::vector<std::uint64_t> pieces_;          // the digests of the whole pieces
  std::unique_ptr<XXH3_state_s, Free> piece_;  // over the bytes of the one being filled
  std::uint64_t length_ = 0;
};

// The checksum of `bytes` in one call.
std::uint64_t log_checksum(std::string_view bytes);

// The first `length` bytes of a log as they were indexed: the file (device
// and inode) and their checksum.
struct LogPrefix {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t length = 0;
  std::uint64_t checksum = 0;
};

// A log read on past its proven prefix: its bytes from prefix.length to its
// end, and the checksum over the prefix, to be carried on over new bytes.
struct LogPastPrefix {
  LogBytes bytes;
  LogChecksum checksum;
};

// Reads the log open on `fd`, `info` its fstat: when it is the file of
// `prefix` and its first prefix.length bytes have prefix.checksum, the rest
// of it (as it is while read); nothing when it is another file, is shorter or
// begins with other bytes. Fails as reading it fails. Every read is
// positioned: the descriptor stays where it was, so that a log whose prefix
// is not the one indexed is read whole through it. A prefix of two pieces or
// more is checked on the work pool's idle workers beside the caller.
Result<std::optional<LogPastPrefix>> read_log_past_prefix(int fd, const struct stat& info, const LogPrefix& prefix);
// The same through a descriptor of its own on `path`; fails also as opening
// it fails.
Result<std::optional<LogPastPrefix>> read_log_past_prefix(const std::filesystem::path& path, const LogPrefix& prefix);

// Whether `path` holds exactly the bytes of `prefix`: the same file, of that
// length, with that checksum. False also when it cannot be read. Checked as
// read_log_past_prefix checks a prefix.
bool log_bytes_as_recorded(const std::filesystem::path& path, const LogPrefix& prefix);

// A log as a read saw it just before its first byte: its identity (device,
// inode, size, modification and change times), and whether every later
// write to it is bound to change that identity (`settles`), so that while
// it stays the same its bytes are still the ones read. Writing sets the
// change time from the coarse clock, and it cannot be set back: a change
// time older than the clock read before the stat is passed by any later
// write, given the file system keeps fine times (a local one, and the time
// has a fraction of a second); else the change time must lie two seconds
// before the clock, past any coarser granularity.
struct LogSighting {
  FileIdentity identity;
  bool settles = false;
};
// The clock a sighting is judged by: read it before the stat of the log.
timespec sighting_clock() noexcept;
// The sighting of the log open on `fd`, `info` its fstat, taken after
// `clock` (sighting_clock) was read.
LogSighting sight_log(int fd, const struct stat& info, const timespec& clock) noexcept;
// log_bytes_as_recorded, with the sighting of the file proven so (nothing
// when it is not).
std::optional<LogSighting> log_sighting_as_recorded(const std::filesystem::path& path, const LogPrefix& prefix);

}  // namespace threadseek
