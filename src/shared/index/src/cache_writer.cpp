#include "threadseek/index/cache_manager.h"

#include "cache_internal.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "sorbix/common/try.h"
#include "sorbix/json/writer.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/text.h"

namespace threadseek {
namespace json = sorbix::json;

namespace {

// `value` in exactly `width` decimal digits, zeros in front.
char* put_digits(char* at, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

// RFC 3339 in UTC with the fraction in groups of 3, 6 or 9 digits (the
// fewest that hold the nanoseconds exactly), none when it is zero. Written
// by hand: a cache of thousands of logs holds two times per log, and
// formatting them through fmt was a third of writing the file.
void append_time(std::string& out, sorbix::DateTime time) {
  const sorbix::CivilDateTime c = time.to_civil();
  // DateTime spans 1677 to 2262: four digits always hold the year.
  char buffer[32];
  char* at = put_digits(buffer, static_cast<std::uint64_t>(c.year), 4);
  *at++ = '-';
  at = put_digits(at, c.month, 2);
  *at++ = '-';
  at = put_digits(at, c.day, 2);
  *at++ = 'T';
  at = put_digits(at, c.hour, 2);
  *at++ = ':';
  at = put_digits(at, c.minute, 2);
  *at++ = ':';
  at = put_digits(at, c.second, 2);
  if (c.nanosecond != 0) {
    *at++ = '.';
    if (c.nanosecond % 1'000'000 == 0) {
      at = put_digits(at, c.nanosecond / 1'000'000, 3);
    } else if (c.nanosecond % 1'000 == 0) {
      at = put_digits(at, c.nanosecond / 1'000, 6);
    } else {
      at = put_digits(at, c.nanosecond, 9);
    }
  }
  *at++ = 'Z';
  out.append(buffer, at);
}

void append_quoted_time(std::string& out, sorbix::DateTime time) {
  out.push_back('"');
  append_time(out, time);
  out.push_back('"');
}

void append_number(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// The cache file's text, laid out as the pretty JSON writer lays it out (two
// spaces per level, "key": value, empty objects as {}), written straight
// into `out`. `spill(out)` is offered the text after each entry and count;
// it may write it away and empty `out`, so that a large cache is written
// through a small buffer that stays in memory already touched.
template <class Spill>
class CacheText {
 public:
  CacheText(std::string& out, Spill& spill) : out_(out), spill_(spill) {}

  Result<void> write(const CacheMetadata& metadata) {
    out_ += "{\n  \"indexed_files\": {";
    bool first = true;
    for (const auto& [key, file] : metadata.indexed_files) {
      if (!is_valid_utf8(key)) return fail("path contains invalid UTF-8 characters");
      out_ += first ? "\n    " : ",\n    ";
      first = false;
      json::write_string(key, out_);
      out_ += ": {\n      \"size\": ";
      append_number(out_, file.size);
      out_ += ",\n      \"modified\": ";
      append_quoted_time(out_, file.modified);
      out_ += ",\n      \"indexed_at\": ";
      append_quoted_time(out_, file.indexed_at);
      out_ += ",\n      \"entry_count\": ";
      append_number(out_, file.entry_count);
      out_ += ",\n      \"conversation_counts\": ";
      SORBIX_TRY(counts(file.conversation_counts, "      ", "        "));
      out_ += file.counts_backfilled ? ",\n      \"counts_backfilled\": true\n    }"
                                     : ",\n      \"counts_backfilled\": false\n    }";
      SORBIX_TRY(spill_(out_));
    }
    out_ += first ? "}" : "\n  }";
    out_ += ",\n  \"last_full_scan\": ";
    if (metadata.last_full_scan) {
      append_quoted_time(out_, *metadata.last_full_scan);
    } else {
      out_ += "null";
    }
    out_ += ",\n  \"total_entries\": ";
    append_number(out_, metadata.total_entries);
    out_ += ",\n  \"session_counts\": ";
    SORBIX_TRY(counts(metadata.session_counts, "  ", "    "));
    if (metadata.document_settings) {
      const ParserSettings& settings = *metadata.document_settings;
      out_ += settings.tagging ? ",\n  \"document_settings\": {\n    \"enable_tagging\": true"
                               : ",\n  \"document_settings\": {\n    \"enable_tagging\": false";
      out_ += ",\n    \"tool_input_max_chars\": ";
      append_number(out_, settings.tool_input_max_chars);
      out_ += ",\n    \"tool_result_max_chars\": ";
      append_number(out_, settings.tool_result_max_chars);
      out_ += "\n  }";
    }
    if (!metadata.logs_to_read_again.empty()) {
      out_ += ",\n  \"logs_to_read_again\": [";
      bool first_log = true;
      for (const std::string& path : metadata.logs_to_read_again) {
        if (!is_valid_utf8(path)) return fail("path contains invalid UTF-8 characters");
        out_ += first_log ? "\n    " : ",\n    ";
        first_log = false;
        json::write_string(path, out_);
        SORBIX_TRY(spill_(out_));
      }
      out_ += "\n  ]";
    }
    out_ += "\n}";
    return {};
  }

 private:
  // A map of counts, its closing brace after `indent` and its members after
  // `member_indent`: "{}" when empty.
  Result<void> counts(const std::map<std::string, std::uint64_t>& counts, std::string_view indent,
                      std::string_view member_indent) {
    if (counts.empty()) {
      out_ += "{}";
      return {};
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, count] : counts) {
      out_ += first ? "\n" : ",\n";
      first = false;
      out_ += member_indent;
      json::write_string(key, out_);
      out_ += ": ";
      append_number(out_, count);
      SORBIX_TRY(spill_(out_));
    }
    out_.push_back('\n');
    out_ += indent;
    out_.push_back('}');
    return {};
  }

  std::string& out_;
  Spill& spill_;
};

}  // namespace

Result<std::string> cache_metadata_to_json(const CacheMetadata& metadata) {
  std::size_t bytes = 128;
  for (const auto& [key, file] : metadata.indexed_files) {
    // An entry's fixed text is about 170 bytes, a count about 50 more.
    bytes += key.size() + 200 + file.conversation_counts.size() * 64;
  }
  bytes += metadata.session_counts.size() * 56;
  for (const std::string& path : metadata.logs_to_read_again) bytes += path.size() + 8;
  std::string out;
  out.reserve(bytes);
  auto keep = [](std::string&) -> Result<void> { return {}; };
  SORBIX_TRY(CacheText(out, keep).write(metadata));
  return out;
}

namespace index_internal {

FileContents cache_contents(const CacheMetadata& metadata) {
  return [&metadata](int fd) -> Result<void> {
    constexpr std::size_t kBufferBytes = 64 * 1024;
    std::string buffer;
    buffer.reserve(kBufferBytes + 4096);
    auto spill = [fd](std::string& text) -> Result<void> {
      if (text.size() < kBufferBytes) return {};
      SORBIX_TRY(write_all(fd, text));
      text.clear();
      return {};
    };
    SORBIX_TRY(CacheText(buffer, spill).write(metadata));
    return write_all(fd, buffer);
  };
}

}  // namespace index_internal
}  // namespace threadseek
