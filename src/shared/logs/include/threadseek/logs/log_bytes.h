#pragma once
// A log's bytes as a pass indexed them: the checksum of a log's first bytes
// (XXH3-64, streamed in pieces), and the reads that prove a log still begins
// with them. A grown log is read by its new lines only once every byte before
// them is proven the one indexed, and a log whose time proves nothing (it is
// not older than the second of its indexing) is proven unchanged by its
// bytes. The checksum runs at memory speed, so the whole of a large live log
// is checked on each look; the prefix is read through a small buffer, never
// held whole.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "threadseek/base/error.h"
#include "threadseek/logs/log_reader.h"

struct XXH3_state_s;

namespace threadseek {

// The checksum of the bytes given so far, fed in any pieces: the digest is
// that of log_checksum over all of them together.
class LogChecksum {
 public:
  LogChecksum();
  LogChecksum(LogChecksum&&) noexcept;
  LogChecksum& operator=(LogChecksum&&) noexcept;
  LogChecksum(const LogChecksum&) = delete;
  LogChecksum& operator=(const LogChecksum&) = delete;
  ~LogChecksum();

  void update(std::string_view bytes) noexcept;
  std::uint64_t digest() const noexcept;

 private:
  struct Free {
    void operator()(XXH3_state_s* state) const noexcept;
  };
  std::unique_ptr<XXH3_state_s, Free> state_;
};

// The checksum of `bytes` in one call.
std::uint64_t log_checksum(std::string_view bytes) noexcept;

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
// is not the one indexed is read whole through it.
Result<std::optional<LogPastPrefix>> read_log_past_prefix(int fd, const struct stat& info, const LogPrefix& prefix);
// The same through a descriptor of its own on `path`; fails also as opening
// it fails.
Result<std::optional<LogPastPrefix>> read_log_past_prefix(const std::filesystem::path& path, const LogPrefix& prefix);

// Whether `path` holds exactly the bytes of `prefix`: the same file, of that
// length, with that checksum. False also when it cannot be read.
bool log_bytes_as_recorded(const std::filesystem::path& path, const LogPrefix& prefix);

}  // namespace threadseek
