#include "threadseek/index/log_offsets.h"

#include <charconv>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "threadseek/base/file_io.h"
#include "threadseek/base/record_file.h"

namespace threadseek {
namespace {

// Version 2 checked only a window of the bytes before the offset, with
// another checksum, and version 3 had the XXH3-64 of the prefix as one
// stream where version 4 has that of its pieces' digests (log_checksum):
// their records are refused, which reads each grown log whole once.
// Version 5 adds what a read saw of a settled log; a record of version 4 is
// read as one in which no log is settled: each log whose time proves
// nothing is proven by its bytes once more, and settles then. Version 6
// leaves out the parser settings, which the cache file keeps: versions 4
// and 5 are read with theirs (LogOffsets::older_settings).
constexpr std::string_view kHeader = "threadseek log offsets 6\n";
constexpr std::string_view kHeader5 = "threadseek log offsets 5\n";
constexpr std::string_view kHeader4 = "threadseek log offsets 4\n";

// The settled times of a line: "-", or the modification and change times.
bool read_settled(RecordReader& in, LogOffset& log) {
  if (in.word("- ")) return true;
  timespec modified{}, changed{};
  if (!in.time(modified, ' ') || !in.time(changed, ' ')) return false;
  log.settled = FileIdentity{.dev = static_cast<dev_t>(log.device),
                             .ino = static_cast<ino_t>(log.inode),
                             .size = static_cast<off_t>(log.size),
                             .mtime = modified,
                             .ctime = changed};
  return true;
}

}  // namespace

bool LogOffset::matches(const FileMetadata& entry) const noexcept {
  return entry.size == size && entry.entry_count == entry_count && entry.modified.into_timestamp_secs() == modified;
}

LogPrefix LogOffset::prefix() const noexcept {
  return LogPrefix{.device = device, .inode = inode, .length = offset, .checksum = prefix_checksum};
}

bool LogOffset::settled_as(const FileMetadata& entry, const FileIdentity& now) const noexcept {
  return settled && matches(entry) && *settled == now;
}

std::optional<LogSighting> log_bytes_as_recorded(const LogOffsets& offsets, const std::string& path,
                                                 const FileMetadata& entry) {
  const auto found = offsets.logs.find(path);
  if (found == offsets.logs.end()) return std::nullopt;
  const LogOffset& log = found->second;
  if (!log.matches(entry) || log.tail_kept || log.offset != entry.size) return std::nullopt;
  return log_sighting_as_recorded(path, log.prefix());
}

bool log_settled(const LogOffsets& offsets, const std::string& path, const FileMetadata& entry,
                 const FileIdentity& now) {
  const auto found = offsets.logs.find(path);
  return found != offsets.logs.end() && found->second.settled_as(entry, now);
}

std::string LogOffsets::encode() const {
  std::string out(kHeader);
  auto to = std::back_inserter(out);
  fmt::format_to(to, "commit {}\n", opstamp);
  for (const auto& [path, log] : logs) {
    fmt::format_to(to, "log {} {} {} {} {} {} {} {} {:x} ", log.device, log.inode, log.size, log.modified,
                   log.entry_count, log.offset, log.lines, log.tail_kept ? 1 : 0, log.prefix_checksum);
    if (log.settled) {
      fmt::format_to(to, "{}.{} {}.{} ", log.settled->mtime.tv_sec, log.settled->mtime.tv_nsec,
                     log.settled->ctime.tv_sec, log.settled->ctime.tv_nsec);
    } else {
      out.append("- ");
    }
    fmt::format_to(to, "{}:", path.size());
    out.append(path);
    out.push_back('\n');
  }
  seal_record(out, logs.size());
  return out;
}

std::optional<LogOffsets> LogOffsets::decode(std::string_view text) {
  RecordReader in(text);
  LogOffsets out;
  bool settles = true;
  if (in.word(kHeader)) {
    if (!in.word("commit ") || !in.number(out.opstamp, '\n')) return std::nullopt;
  } else {
    settles = in.word(kHeader5);
    ParserSettings settings;
    int tagging = 0;
    if ((!settles && !in.word(kHeader4)) || !in.word("commit ") || !in.number(out.opstamp, ' ') ||
        !in.number(tagging, ' ') || tagging > 1 || !in.number(settings.tool_input_max_chars, ' ') ||
        !in.number(settings.tool_result_max_chars, '\n')) {
      return std::nullopt;
    }
    settings.tagging = tagging == 1;
    out.older_settings = settings;
  }
  while (in.word("log ")) {
    LogOffset log;
    int tail = 0;
    std::string path;
    if (!in.number(log.device, ' ') || !in.number(log.inode, ' ') || !in.number(log.size, ' ') ||
        !in.number(log.modified, ' ') || !in.number(log.entry_count, ' ') || !in.number(log.offset, ' ') ||
        !in.number(log.lines, ' ') || !in.number(tail, ' ') || tail > 1 || !in.number(log.prefix_checksum, ' ', 16) ||
        (settles && !read_settled(in, log)) || !in.bytes(path)) {
      return std::nullopt;
    }
    log.tail_kept = tail == 1;
    // Each path once. Written in the map's order; earlier versions wrote
    // byte order, which differs where a "/" meets a byte below it ("-",
    // "."): such a path is put in its place.
    if (out.logs.empty() || out.logs.key_comp()(out.logs.rbegin()->first, path)) {
      out.logs.emplace_hint(out.logs.end(), std::move(path), log);
    } else if (!out.logs.emplace(std::move(path), log).second) {
      return std::nullopt;
    }
  }
  if (!record_sealed(text, in.at(), out.logs.size())) return std::nullopt;
  return out;
}

std::optional<LogOffsets> LogOffsets::load(const std::filesystem::path& file) {
  auto text = read_whole_file(file);
  if (!text) return std::nullopt;
  return decode(*text);
}

}  // namespace threadseek
