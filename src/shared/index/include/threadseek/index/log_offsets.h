#pragma once
// The record of how far each indexed log was read ("log-offsets" in the
// cache folder), so that a log that only grew is indexed by its new lines
// alone: per log, the identity of the file, the offset just past the last
// complete line indexed and the checksum of every byte before it
// (log_bytes.h), tied to the commit of the index and to the cache entry it
// was written with. Anything that does not match (another commit, another
// entry, another file, other bytes, other parser settings in the cache, a
// damaged record or one of a version no longer read) sends the log the whole
// way again.
// Byte layout: docs/formats/cache-folder.md.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "threadseek/base/config.h"
#include "threadseek/base/error.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/path_order.h"
#include "threadseek/index/cache_manager.h"
#include "threadseek/logs/log_bytes.h"

namespace threadseek {

inline constexpr std::string_view kLogOffsetsFileName = "log-offsets";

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
  // log_checksum of all the bytes before `offset`: a grown log is read on
  // from `offset` only when they are still these, and a log of that very
  // size whose time says it may have been written again is proven unchanged
  // by it without being parsed.
  std::uint64_t prefix_checksum = 0;
  // The log as the read or the proof of its bytes saw it, when every later
  // write is bound to change what a stat shows (LogSighting::settles): while
  // a stat shows exactly this, the log is the one indexed and is neither
  // read nor proven again, whatever its time says. Its device, inode and
  // size are those above.
  std::optional<FileIdentity> settled;

  bool operator==(const LogOffset&) const = default;
  // Whether it was written with `entry`.
  bool matches(const FileMetadata& entry) const noexcept;
  // Whether the log cached as `entry`, a stat of which shows `now`, is
  // settled as that.
  bool settled_as(const FileMetadata& entry, const FileIdentity& now) const noexcept;
  // The bytes before `offset` as they were indexed.
  LogPrefix prefix() const noexcept;
};

struct LogOffsets {
  std::uint64_t opstamp = 0;  // of the commit the offsets go with
  // The documents of a log are made with the settings the cache file keeps
  // (CacheMetadata::document_settings), unless it is one of the logs to read
  // again, whose lines no pass uses. A record of an older version named the
  // settings its lines were made with: they are here, and such a record is
  // used only when they are this process's. Never written.
  std::optional<ParserSettings> older_settings;
  // By path, as the cache keys its entries (PathTextLess), and written in
  // that order.
  std::map<std::string, LogOffset, PathTextLess> logs;

  bool operator==(const LogOffsets&) const = default;

  // The record of `file`; nothing when it is missing, cannot be read, or is
  // damaged (refused whole).
  static std::optional<LogOffsets> load(const std::filesystem::path& file);
  std::string encode() const;
  static std::optional<LogOffsets> decode(std::string_view text);
};

// Whether the log at `path`, cached as `entry`, is proven unchanged by its
// bytes where its size and time cannot prove it (they equal the entry's, but
// the time is not older than the second it was indexed in): the record's
// line for it goes with `entry`, covers every byte of it (its last line
// ended by a line feed), and the file is that one with those bytes. Reads
// the whole log. What the proof saw of it, when it holds.
std::optional<LogSighting> log_bytes_as_recorded(const LogOffsets& offsets, const std::string& path,
                                                 const FileMetadata& entry);

// Whether the log at `path`, cached as `entry` and of which a stat shows
// `now`, is settled as the record says (LogOffset::settled): unchanged
// without a read.
bool log_settled(const LogOffsets& offsets, const std::string& path, const FileMetadata& entry,
                 const FileIdentity& now);

}  // namespace threadseek
