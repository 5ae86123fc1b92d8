#pragma once
// The record of how far each indexed log was read ("log-offsets" in the
// cache folder), so that a log that only grew is indexed by its new lines
// alone: per log, the identity of the file, the offset just past the last
// complete line indexed and a checksum of the bytes before it, tied to the
// commit of the index and to the cache entry it was written with. Anything
// that does not match (another commit, another entry, another file, other
// bytes, other settings of the parser, a damaged record) sends the log the
// whole way again. Byte layout: docs/formats/cache-folder.md.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "threadseek/base/config.h"
#include "threadseek/base/error.h"
#include "threadseek/index/cache_manager.h"

namespace threadseek {

inline constexpr std::string_view kLogOffsetsFileName = "log-offsets";

// The bytes before a log's offset that its checksum covers: this many, or
// all of them in a shorter log.
inline constexpr std::uint64_t kLogOffsetWindow = 16384;

// The checksum of the window before an offset.
std::uint64_t log_window_checksum(std::string_view window) noexcept;

struct LogOffset {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The cache entry written with it.
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds
  std::uint64_t entry_count = 0;
  // Just past the last line feed indexed, the lines before it, and whether
  // the text after it (a last line without its line feed) gave a document.
  std::uint64_t offset = 0;
  std::uint64_t lines = 0;
  bool tail_kept = false;
  std::uint64_t checksum = 0;  // log_window_checksum of the window before `offset`
  // record_checksum of all the bytes before `offset`: a log of that very size
  // whose time says it may have been written again is proven unchanged by it
  // without being parsed.
  std::uint64_t prefix_checksum = 0;

  bool operator==(const LogOffset&) const = default;
  // Whether it was written with `entry`.
  bool matches(const FileMetadata& entry) const noexcept;
};

struct LogOffsets {
  std::uint64_t opstamp = 0;  // of the commit the offsets go with
  ParserSettings settings;
  std::map<std::string, LogOffset> logs;  // by path text, as the cache keys them

  bool operator==(const LogOffsets&) const = default;

  // The record of `file`; nothing when it is missing, cannot be read, or is
  // damaged (refused whole).
  static std::optional<LogOffsets> load(const std::filesystem::path& file);
  std::string encode() const;
  static std::optional<LogOffsets> decode(std::string_view text);
};

}  // namespace threadseek
