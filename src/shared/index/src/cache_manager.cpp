#include "threadseek/index/cache_manager.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <set>
#include <span>
#include <unordered_set>
#include <system_error>

#include <fmt/core.h>

#include "sorbix/common/log.h"
#include "sorbix/common/try.h"
#include "sorbix/common/utf8.h"
#include "sorbix/directory/lock.h"
#include "sorbix/directory/managed_directory.h"
#include "sorbix/json/json.h"
#include "threadseek/base/config.h"
#include "threadseek/base/dates.h"
#include "threadseek/base/file_io.h"
#include "threadseek/base/paths.h"
#include "threadseek/base/text.h"
#include "threadseek/index/index_maintenance.h"
#include "threadseek/index/log_offsets.h"
#include "threadseek/logs/discovery.h"
#include "threadseek/logs/tagging.h"

namespace threadseek {
namespace fs = std::filesystem;
namespace json = sorbix::json;

namespace {

constexpr std::string_view kTarget = "threadseek::shared::cache";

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

json::Status decode_time(const json::Value& value, sorbix::DateTime& out) {
  auto text = value.as_string();
  if (!text) return std::unexpected(json::invalid_type(value, "a string"));
  auto parsed = sorbix::DateTime::parse_rfc3339(*text);
  if (!parsed) return std::unexpected(json::Error::data(fmt::format("input contains invalid characters")));
  out = *parsed;
  return {};
}

json::Status decode_counts(const json::Value& value, std::map<std::string, std::uint64_t>& out) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return std::unexpected(json::invalid_type(value, "a map"));
  out.clear();
  for (const json::Member& member : *object) {
    std::uint64_t count = 0;
    SORBIX_TRY(json::decode(member.value, count));
    out[member.key] = count;
  }
  return {};
}

json::Status decode_file(const json::Value& value, FileMetadata& out) {
  return json::Record("FileMetadata")
      .required("size", out.size)
      .required("modified", [&](const json::Value& v) { return decode_time(v, out.modified); })
      .required("indexed_at", [&](const json::Value& v) { return decode_time(v, out.indexed_at); })
      .required("entry_count", out.entry_count)
      .defaulted("conversation_counts", [&](const json::Value& v) { return decode_counts(v, out.conversation_counts); })
      .defaulted("counts_backfilled", out.counts_backfilled)
      .read(value);
}

json::Status decode_files(const json::Value& value, std::map<std::string, FileMetadata, PathTextLess>& out) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return std::unexpected(json::invalid_type(value, "a map"));
  for (const json::Member& member : *object) {
    FileMetadata file;
    SORBIX_TRY(decode_file(member.value, file));
    out[member.key] = std::move(file);
  }
  return {};
}

// The device and inode of a file, when it can be examined.
std::optional<std::pair<dev_t, ino_t>> file_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

}  // namespace

bool PathTextLess::operator()(std::string_view a, std::string_view b) const noexcept {
  // The usual case at once: the texts first differ at a byte that is no
  // part of a run of "/" (a shared beginning collapses alike in both).
  // Paths of one folder share long beginnings: compare eight bytes at a time.
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t shared = 0;
  while (shared + 8 <= common) {
    std::uint64_t wa, wb;
    std::memcpy(&wa, a.data() + shared, 8);
    std::memcpy(&wb, b.data() + shared, 8);
    if (wa != wb) {
      const std::uint64_t diff = wa ^ wb;  // the first differing byte: lowest on little-endian machines
      shared += static_cast<std::size_t>(
          (std::endian::native == std::endian::little ? __builtin_ctzll(diff) : __builtin_clzll(diff)) / 8);
      break;
    }
    shared += 8;
  }
  if (shared + 8 > common) {
    while (shared < common && a[shared] == b[shared]) ++shared;
  }
  if (shared < a.size() && shared < b.size() &&
      (shared == 0 || a[shared - 1] != '/' || (a[shared] != '/' && b[shared] != '/'))) {
    const unsigned ua = a[shared] == '/' ? 0u : static_cast<unsigned char>(a[shared]);
    const unsigned ub = b[shared] == '/' ? 0u : static_cast<unsigned char>(b[shared]);
    return ua < ub;
  }
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char ca = a[i], cb = b[j];
    if (ca == '/' && cb == '/') {
      while (i < a.size() && a[i] == '/') ++i;
      while (j < b.size() && b[j] == '/') ++j;
      continue;
    }
    if (ca != cb) {
      const unsigned ua = ca == '/' ? 0u : static_cast<unsigned char>(ca);
      const unsigned ub = cb == '/' ? 0u : static_cast<unsigned char>(cb);
      return ua < ub;
    }
    ++i;
    ++j;
  }
  return i == a.size() && j < b.size();
}

Result<std::string> cache_metadata_to_json(const CacheMetadata& metadata) {
  std::size_t bytes = 128;
  for (const auto& [key, file] : metadata.indexed_files) {
    // An entry's fixed text is about 170 bytes, a count about 50 more.
    bytes += key.size() + 200 + file.conversation_counts.size() * 64;
  }
  bytes += metadata.session_counts.size() * 56;
  std::string out;
  out.reserve(bytes);
  auto keep = [](std::string&) -> Result<void> { return {}; };
  SORBIX_TRY(CacheText(out, keep).write(metadata));
  return out;
}

Result<CacheMetadata> cache_metadata_from_json_generic(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error().to_string());
  CacheMetadata metadata;
  auto ok = json::Record("CacheMetadata")
                .required("indexed_files", [&](const json::Value& v) { return decode_files(v, metadata.indexed_files); })
                .optional("last_full_scan",
                          [&](const json::Value& v) -> json::Status {
                            if (v.is_null()) return {};
                            sorbix::DateTime time;
                            SORBIX_TRY(decode_time(v, time));
                            metadata.last_full_scan = time;
                            return {};
                          })
                .required("total_entries", metadata.total_entries)
                .defaulted("session_counts", [&](const json::Value& v) { return decode_counts(v, metadata.session_counts); })
                .read(*value);
  if (!ok) return fail(ok.error().to_string());
  return metadata;
}

namespace {

// Reads the cache file straight into CacheMetadata in one pass over the text:
// no value tree, no per-field callbacks. It takes the forms the generic reader
// takes with the same result, or gives up (nullopt): on any fault and on the
// rare forms it does not handle itself (records as arrays, numbers with a
// fraction or an exponent in unknown keys, deep nesting). The caller then
// runs the generic reader, which gives the error text, so faults read exactly
// as before.
class DirectCacheReader {
 public:
  explicit DirectCacheReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(CacheMetadata& out) {
    if (!begin_object()) return false;
    bool files = false, last = false, total = false, sessions = false;
    for (bool more = !end_object(); more; more = next_member()) {
      std::string_view key;
      if (!string(key) || !colon()) return false;
      bool ok;
      if (key == "indexed_files") {
        ok = mark(files) && read_files(out.indexed_files);
      } else if (key == "last_full_scan") {
        ok = mark(last) && read_optional_time(out.last_full_scan);
      } else if (key == "total_entries") {
        ok = mark(total) && unsigned_number(out.total_entries);
      } else if (key == "session_counts") {
        ok = mark(sessions) && read_counts(out.session_counts);
      } else {
        ok = skip_value(1);
      }
      if (!ok) return false;
    }
    if (failed_ || !files || !total) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxSkipDepth = 32;  // well below the generic reader's limit

  static bool mark(bool& seen) {
    if (seen) return false;  // a duplicate key: the generic reader names it
    seen = true;
    return true;
  }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool colon() { return take(':'); }
  bool begin_object() { return take('{'); }
  // After "{": true when the object is empty (and consumed).
  bool end_object() { return take('}'); }
  // After a member: true when another follows, false at "}" (or a fault,
  // which read() sees through failed_).
  bool next_member() {
    skip_space();
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      return true;
    }
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return false;
    }
    failed_ = true;
    return false;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(p_[i]);
      if (digit < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    p_ += 4;
    return true;
  }
  static void append_utf8(std::string& out, std::uint32_t cp) {
    char buffer[4];
    out.append(buffer, static_cast<std::size_t>(sorbix::utf8::encode(static_cast<char32_t>(cp), buffer) - buffer));
  }

  // A string; `out` views the text, or scratch_ when it had escapes (valid
  // until the next string).
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    bool ascii = true;
    // Eight bytes at a time while none of them ends the plain run (a quote,
    // a backslash, a control character) or leaves ASCII.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto has_byte = [](std::uint64_t word, std::uint64_t pattern) {
      const std::uint64_t x = word ^ pattern;
      return ((x - kOnes) & ~x & kHigh) != 0;
    };
#if defined(__SSE2__)
    // Sixteen bytes at a time, to the first that ends the plain run: a
    // quote, a backslash, or a byte below 0x20 or above 0x7F (both below
    // 0x20 as signed bytes).
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                        _mm_cmplt_epi8(bytes, space));
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p_ += 16;
    }
#endif
    while (end_ - p_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p_, 8);
      if ((word & kHigh) != 0 || ((word - 0x2020202020202020ULL) & ~word & kHigh) != 0 ||
          has_byte(word, 0x2222222222222222ULL) || has_byte(word, 0x5C5C5C5C5C5C5C5CULL)) {
        break;
      }
      p_ += 8;
    }
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
      ascii = ascii && static_cast<unsigned char>(*p_) < 0x80;
      ++p_;
    }
    if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
    if (*p_ == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return ascii || is_valid_utf8(out);
    }
    scratch_.assign(start, p_);
    while (p_ < end_) {
      const char c = *p_;
      if (c == '"') {
        ++p_;
        out = scratch_;
        return is_valid_utf8(out);
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        scratch_.push_back(c);
        ++p_;
        continue;
      }
      if (++p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(scratch_, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // A plain non-negative integer that fits 64 bits.
  bool unsigned_number(std::uint64_t& out) {
    skip_space();
    const char* start = p_;
    std::uint64_t value = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
      ++p_;
    }
    if (p_ == start || (*start == '0' && p_ - start > 1)) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = value;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool boolean(bool& out) {
    skip_space();
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    return false;
  }

  bool time(sorbix::DateTime& out) {
    std::string_view text;
    if (!string(text)) return false;
    auto parsed = sorbix::DateTime::parse_rfc3339(text);
    if (!parsed) return false;
    out = *parsed;
    return true;
  }
  bool read_optional_time(std::optional<sorbix::DateTime>& out) {
    skip_space();
    if (literal("null")) {
      out.reset();
      return true;
    }
    sorbix::DateTime time;
    if (!this->time(time)) return false;
    out = time;
    return true;
  }

  bool read_counts(std::map<std::string, std::uint64_t>& out) {
    out.clear();
    if (!begin_object()) return false;
    for (bool more = !end_object(); more; more = next_member()) {
      std::string_view key;
      std::uint64_t count = 0;
      if (!string(key) || !colon() || !unsigned_number(count)) return false;
      // Written in key order: the hint makes each insertion constant time.
      auto at = out.emplace_hint(out.end(), key, count);
      at->second = count;  // a repeated key: the last value counts
    }
    return !failed_;
  }

  bool read_file(FileMetadata& out) {
    if (!begin_object()) return false;
    bool size = false, modified = false, indexed_at = false, entries = false, counts = false, backfilled = false;
    for (bool more = !end_object(); more; more = next_member()) {
      std::string_view key;
      if (!string(key) || !colon()) return false;
      bool ok;
      if (key == "size") {
        ok = mark(size) && unsigned_number(out.size);
      } else if (key == "modified") {
        ok = mark(modified) && time(out.modified);
      } else if (key == "indexed_at") {
        ok = mark(indexed_at) && time(out.indexed_at);
      } else if (key == "entry_count") {
        ok = mark(entries) && unsigned_number(out.entry_count);
      } else if (key == "conversation_counts") {
        ok = mark(counts) && read_counts(out.conversation_counts);
      } else if (key == "counts_backfilled") {
        ok = mark(backfilled) && boolean(out.counts_backfilled);
      } else {
        ok = skip_value(3);
      }
      if (!ok) return false;
    }
    return !failed_ && size && modified && indexed_at && entries;
  }

  bool read_files(std::map<std::string, FileMetadata, PathTextLess>& out) {
    if (!begin_object()) return false;
    for (bool more = !end_object(); more; more = next_member()) {
      std::string_view key;
      if (!string(key) || !colon()) return false;
      std::string path(key);
      FileMetadata file;
      if (!read_file(file)) return false;
      // Written in path order: the hint makes each insertion constant time.
      // The same path again replaces the value and keeps the first key.
      auto at = out.emplace_hint(out.end(), std::move(path), FileMetadata{});
      at->second = std::move(file);
    }
    return !failed_;
  }

  // Any value of a key the cache does not know, checked as the generic
  // reader would (within the forms handled here).
  bool skip_value(int depth) {
    if (depth > kMaxSkipDepth) return false;
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view ignored;
        return string(ignored);
      }
      case '{': {
        ++p_;
        for (bool more = !end_object(); more; more = next_member()) {
          std::string_view ignored;
          if (!string(ignored) || !colon() || !skip_value(depth + 1)) return false;
        }
        return !failed_;
      }
      case '[': {
        ++p_;
        if (take(']')) return true;
        for (;;) {
          if (!skip_value(depth + 1)) return false;
          skip_space();
          if (p_ < end_ && *p_ == ',') {
            ++p_;
            continue;
          }
          return take(']');
        }
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '-': {
        ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        std::uint64_t ignored = 0;
        return unsigned_digits_only(ignored);
      }
      default: {
        std::uint64_t ignored = 0;
        return unsigned_digits_only(ignored);
      }
    }
  }
  // Digits of an integer of any length (no fraction, no exponent).
  bool unsigned_digits_only(std::uint64_t& count) {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    count = static_cast<std::uint64_t>(p_ - start);
    if (p_ == start || (*start == '0' && p_ - start > 1)) return false;
    return !(p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'));
  }

  const char* p_;
  const char* end_;
  bool failed_ = false;
  std::string scratch_;
};

}  // namespace

std::optional<CacheMetadata> cache_metadata_from_json_direct(std::string_view text) {
  CacheMetadata metadata;
  if (text.size() >= (std::uint64_t{1} << 32)) return std::nullopt;  // the generic reader's size bound
  if (!DirectCacheReader(text).read(metadata)) return std::nullopt;
  return metadata;
}

Result<CacheMetadata> cache_metadata_from_json(std::string_view text) {
  if (auto direct = cache_metadata_from_json_direct(text)) return std::move(*direct);
  return cache_metadata_from_json_generic(text);
}

CacheManager::CacheManager(fs::path cache_dir, CacheMetadata metadata)
    : cache_dir_(std::move(cache_dir)), metadata_path_(cache_dir_ / kFileName), metadata_(std::move(metadata)) {}

CacheManager CacheManager::empty(fs::path cache_dir) { return CacheManager(std::move(cache_dir), CacheMetadata{}); }

Result<CacheManager> CacheManager::load(fs::path cache_dir) {
  // Every run that reads the index comes here first: a cache folder left
  // open to others by an older version is closed before anything is read.
  // A folder the user named in the settings is the user's: its mode and
  // owner stay as they were (a shared group folder, say); only what the
  // program creates in it is private.
  if (!Config::get().index.cache_dir) make_folder_private(cache_dir);
  const fs::path path = cache_dir / kFileName;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return CacheManager(std::move(cache_dir), CacheMetadata{});
  // Mapped, not copied: the file is replaced in one step, never shortened in
  // place, and copying a megabyte into fresh memory costs more than decoding it.
  std::optional<MappedFile> mapped;
  std::string copied;
  if (auto opened = MappedFile::open(path)) {
    mapped = std::move(*opened);
  } else {
    auto read = read_whole_file(path);
    if (!read) return std::unexpected(std::move(read.error()).context(fmt::format("reading {}", path_display(path))));
    copied = std::move(*read);
  }
  const std::string_view text = mapped ? mapped->text() : std::string_view(copied);
  // What the direct reader accepts is valid UTF-8 throughout (it checks every
  // string, and refuses any other byte above ASCII), so the whole-text check
  // is needed only when it gives up.
  if (auto direct = cache_metadata_from_json_direct(text)) return CacheManager(std::move(cache_dir), std::move(*direct));
  if (!is_valid_utf8(text)) {
    return std::unexpected(
        Error("stream did not contain valid UTF-8").context(fmt::format("reading {}", path_display(path))));
  }
  auto metadata = cache_metadata_from_json(text);
  if (!metadata) {
    return std::unexpected(std::move(metadata.error()).context(fmt::format("parsing {}", path_display(path))));
  }
  return CacheManager(std::move(cache_dir), std::move(*metadata));
}

bool is_cache_damage(const Error& load_error) {
  // The read failures are the system's errors; decoding failures have no
  // typed cause.
  return !load_error.is<sorbix::io::IoError>();
}

namespace {

// The cache's text, out through one buffer of a fixed size, never held
// whole (a megabyte of fresh memory faulted in and unmapped again on every
// save): the file is rewritten by every pass that indexed anything.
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

}  // namespace

Result<void> CacheManager::save() const {
  SORBIX_TRY(create_private_folders(cache_dir_));
  // The contents are synced, never the folder: a crash that loses the
  // rename brings back the previous cache, which names older states of the
  // logs than the index holds, and the next pass indexes those logs again
  // (replacing their documents). A torn file would instead cost a rebuild.
  return replace_file_entry_unsynced(metadata_path_, cache_contents(metadata_));
}

Result<StagedReplacement> CacheManager::stage_save() const {
  SORBIX_TRY(create_private_folders(cache_dir_));
  return StagedReplacement::write(metadata_path_, cache_contents(metadata_));
}

namespace {

// The names of the files the program and its engine make in the cache
// folder. A folder named in the settings is the user's and may hold other
// files too: emptying it removes only these (and the entries below). A new
// record or marker file of the program adds its name here.
std::span<const std::string_view> own_file_names() {
  static const auto names = std::to_array<std::string_view>({
      "meta.json",
      sorbix::ManagedDirectory::kManagedFile,
      sorbix::directory::index_writer_lock().filepath.native(),
      sorbix::directory::meta_lock().filepath.native(),
      ".sorbix-failed-merges",
      CacheManager::kFileName,
      kCheckedSegmentsFileName,
      kListedFoldersFileName,
      kScannerFileName,
      kIndexBuildingMarkerName,
      kLogOffsetsFileName,
  });
  return names;
}

// The folders the program makes there.
constexpr std::string_view kOwnFolderNames[] = {kRebuildFolderName};

// A segment's files: its id, 32 lower-case hex digits, then one of these, or
// ".<opstamp>.del" for its deletes.
constexpr std::string_view kSegmentExtensions[] = {".idx",   ".pos",   ".fast",       ".fieldnorm",
                                                   ".term", ".store", ".store.temp"};

bool all_of_chars(std::string_view text, bool (*accept)(char)) {
  return std::all_of(text.begin(), text.end(), accept);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_letter_or_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_segment_file_name(std::string_view name) {
  constexpr std::size_t kIdLength = 32;
  if (name.size() <= kIdLength || !all_of_chars(name.substr(0, kIdLength), is_lower_hex)) return false;
  const std::string_view rest = name.substr(kIdLength);
  if (std::find(std::begin(kSegmentExtensions), std::end(kSegmentExtensions), rest) != std::end(kSegmentExtensions)) {
    return true;
  }
  constexpr std::string_view kDelete = ".del";
  if (rest.size() <= 1 + kDelete.size() || rest[0] != '.' || !rest.ends_with(kDelete)) return false;
  return all_of_chars(rest.substr(1, rest.size() - 1 - kDelete.size()), is_digit);
}

bool is_own_file_name(std::string_view name) {
  const auto names = own_file_names();
  if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  if (is_segment_file_name(name)) return true;
  // The engine's replacement being written: ".tmp" and six letters or digits.
  constexpr std::string_view kTemporary = ".tmp";
  if (name.size() == kTemporary.size() + 6 && name.starts_with(kTemporary) &&
      all_of_chars(name.substr(kTemporary.size()), is_letter_or_digit)) {
    return true;
  }
  // The program's: "<own file>.<pid>.tmp".
  if (!name.ends_with(kTemporary)) return false;
  const std::string_view stem = name.substr(0, name.size() - kTemporary.size());
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == stem.size() || !all_of_chars(stem.substr(dot + 1), is_digit)) {
    return false;
  }
  return std::find(names.begin(), names.end(), stem.substr(0, dot)) != names.end();
}

}  // namespace

bool is_own_cache_entry(std::string_view name, bool is_folder) {
  if (is_folder) {
    return std::find(std::begin(kOwnFolderNames), std::end(kOwnFolderNames), name) != std::end(kOwnFolderNames);
  }
  return is_own_file_name(name);
}

Result<void> empty_cache_folder(const fs::path& cache_dir) { return empty_cache_folder(cache_dir, {}); }

Result<void> empty_cache_folder(const fs::path& cache_dir, const std::function<bool(const fs::path&)>& keep) {
  std::error_code ec;
  if (!fs::is_directory(cache_dir, ec)) return {};
  std::optional<fs::path> lock_path;
  if (auto configured = lock_file_path(Config::get())) lock_path = *configured;
  const auto lock_identity = lock_path ? file_identity(*lock_path) : std::nullopt;
  std::vector<fs::path> entries;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) return std::unexpected(os_error(ec).context(fmt::format("reading index directory {}", path_display(cache_dir))));
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return std::unexpected(os_error(ec).context(fmt::format("listing index directory {}", path_display(cache_dir))));
  // meta.json first: a reader opening the index meanwhile finds no index
  // rather than one whose files are going.
  std::stable_partition(entries.begin(), entries.end(), [](const fs::path& p) { return p.filename() == "meta.json"; });
  // The default folder is the program's own, made by it: it goes whole. A
  // folder named in the settings may hold the user's files beside ours.
  const bool chosen_folder = Config::get().index.cache_dir.has_value();
  for (const fs::path& entry : entries) {
    if (lock_path && entry == *lock_path) continue;
    if (keep && keep(entry.filename())) continue;
    struct stat info {};
    const bool examined = ::lstat(entry.c_str(), &info) == 0;
    if (examined && lock_identity && info.st_dev == lock_identity->first && info.st_ino == lock_identity->second) {
      continue;
    }
    if (chosen_folder) {
      // Only a plain file or folder of ours: a link, or an entry that cannot
      // be examined, is left as it is.
      if (!examined || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) continue;
      if (!is_own_cache_entry(entry.filename().native(), S_ISDIR(info.st_mode))) continue;
    }
    fs::remove_all(entry, ec);
    if (ec) return std::unexpected(os_error(ec).context(fmt::format("removing {}", path_display(entry))));
  }
  return {};
}

Result<void> CacheManager::clear() {
  SORBIX_TRY(empty_cache_folder(cache_dir_));
  SORBIX_TRY(create_private_folders(cache_dir_));
  metadata_ = CacheMetadata{};
  SORBIX_TRY(save());
  LOG_INFO(kTarget, "Cache cleared successfully");
  return {};
}

CacheStats CacheManager::stats() const {
  CacheStats stats;
  stats.total_files = metadata_.indexed_files.size();
  stats.total_entries = metadata_.total_entries;
  stats.last_updated = metadata_.last_full_scan;

  std::uint64_t bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator it(cache_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat info {};
    if (::stat(it->path().c_str(), &info) == 0) bytes += static_cast<std::uint64_t>(info.st_size);
  }
  if (ec) bytes = 0;
  stats.cache_size_mb = static_cast<double>(bytes) / 1'048'576.0;

  for (const auto& [key, file] : metadata_.indexed_files) {
    const fs::path parent = fs::path(key).parent_path();
    if (parent.empty()) continue;
    const std::string name = parent.filename().native();
    if (name.empty() || !is_valid_utf8(name)) continue;
    auto found = std::find_if(stats.projects.begin(), stats.projects.end(),
                              [&](const ProjectCacheStats& p) { return p.name == name; });
    if (found == stats.projects.end()) {
      stats.projects.push_back(ProjectCacheStats{name, 1, file.entry_count, file.indexed_at});
    } else {
      found->files += 1;
      found->entries += file.entry_count;
      found->last_updated = std::max(found->last_updated, file.indexed_at);
    }
  }
  std::stable_sort(stats.projects.begin(), stats.projects.end(),
                   [](const ProjectCacheStats& a, const ProjectCacheStats& b) { return a.last_updated > b.last_updated; });
  return stats;
}

sorbix::DateTime indexing_clock_now() {
  // The coarse clock is the one file times are taken from: a write after
  // this reading never gets an earlier second, as it could against the finer
  // clock, which runs up to a tick ahead. Within the coarse clock's second
  // the finer one is kept, so that logs read one after another keep their
  // order (the newest first in the cache's project list).
  struct timespec coarse {}, fine {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
  ::clock_gettime(CLOCK_REALTIME, &fine);
  const struct timespec& now = fine.tv_sec == coarse.tv_sec ? fine : coarse;
  return sorbix::DateTime::from_timestamp_nanos(static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
}

bool unchanged_since_indexed(const FileMetadata& file, std::uint64_t size, sorbix::DateTime modified) {
  // Times are kept in whole seconds: a log written again within the second
  // in which it was read for indexing, to the same size, keeps both. Only a
  // time older than that second proves that the log was not written after.
  return size == file.size && modified == file.modified &&
         modified < file.indexed_at.truncate(sorbix::DateTimePrecision::Seconds);
}

namespace {

// Whether a cached, discovered file changed since it was indexed, from what
// reading its metadata gave (`stat_error` 0: `info` holds). A file whose
// metadata or time cannot be read counts as stale and is logged; the line is
// also added to `logged` when given.
bool changed_since_indexed(std::string_view path, const FileMetadata& file, int stat_error, std::uint64_t size,
                           std::int64_t mtime_seconds, std::vector<std::string>* logged) {
  if (stat_error == 0 && mtime_seconds >= 0) {
    if (size != file.size) return true;
    if (auto modified = sorbix::DateTime::from_timestamp_secs(mtime_seconds)) {
      return !unchanged_since_indexed(file, size, *modified);
    }
  }
  // The rare cases, through the general time conversion and its errors.
  Result<sorbix::DateTime> modified = fail("");
  if (stat_error != 0) {
    modified = std::unexpected(
        os_error(stat_error).context(fmt::format("reading metadata of {}", path_display(fs::path(path)))));
  } else {
    modified = modified_time_from_seconds(mtime_seconds);
  }
  if (!modified) {
    std::string line =
        fmt::format("Counting {} as stale: {}", path_display(fs::path(path)), modified.error().chain_text());
    LOG_ERROR(kTarget, "{}", line);
    if (logged != nullptr) logged->push_back(std::move(line));
    return true;
  }
  return !unchanged_since_indexed(file, size, *modified);
}

// A path's text with each run of "/" taken as one: two texts are equal so
// exactly when the paths are equal by their components.
std::string component_text(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

CachedFileIndex::CachedFileIndex(const CacheMetadata& metadata) {
  entries_.reserve(metadata.indexed_files.size());
  for (const auto& [path, file] : metadata.indexed_files) {
    if (path.find("//") == std::string::npos) {
      entries_.emplace(path, &file);
    } else {
      entries_.emplace(component_texts_.emplace_back(component_text(path)), &file);
    }
  }
}

const FileMetadata* CachedFileIndex::find(std::string_view path) const {
  // Texts made by one walk have single slashes: most need no copy.
  const bool plain = path.find("//") == std::string_view::npos;
  auto found = plain ? entries_.find(path) : entries_.find(component_text(path));
  return found == entries_.end() ? nullptr : found->second;
}

StaleCounts count_stale_logs(const CachedFileIndex& index, std::span<const DiscoveredLog> logs,
                             std::optional<std::size_t> skip, std::vector<std::string>* logged) {
  return count_stale_logs(index, logs, StaleCountOptions{.skip = skip, .logged = logged, .left_out = nullptr, .recheck_changed = false});
}

StaleCounts count_stale_logs(const CachedFileIndex& index, std::span<const DiscoveredLog> logs,
                             const StaleCountOptions& options) {
  const auto left_out_unchanged = [&](const DiscoveredLog& log) {
    if (options.left_out == nullptr || log.stat_error != 0) return false;
    const auto found = options.left_out->find(log.path);
    return found != options.left_out->end() &&
           found->second == LeftOutLog{.size = log.size, .modified_seconds = log.modified.tv_sec};
  };
  // A changed log whose listed metadata is confirmed against the file itself.
  const auto changed = [&](const DiscoveredLog& log, const FileMetadata& file) {
    const auto differs = [&](const DiscoveredLog& now, std::vector<std::string>* logged) {
      return changed_since_indexed(now.path, file, now.stat_error, now.size, now.modified.tv_sec, logged);
    };
    if (!options.recheck_changed) return differs(log, options.logged);
    if (log.stat_error == 0 && !differs(log, nullptr)) return false;
    const DiscoveredLog now = stat_log(log.path);
    return !left_out_unchanged(now) && differs(now, options.logged);
  };
  StaleCounts counts;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    if (options.skip && *options.skip == i) continue;
    const DiscoveredLog& log = logs[i];
    const FileMetadata* file = index.find(log.path);
    if (file == nullptr) {
      if (!left_out_unchanged(log)) ++counts.fresh;
      continue;
    }
    if (!options.recheck_changed && left_out_unchanged(log)) continue;
    if (changed(log, *file)) ++counts.stale;
  }
  return counts;
}

std::pair<std::uint64_t, std::uint64_t> CacheManager::count_stale_files(std::span<const fs::path> discovered) const {
  // The search tool counts on every call: paths are hashed (by their
  // components, as they compare) instead of ordered, and each cached file
  // costs one stat.
  struct PathHash {
    std::size_t operator()(const fs::path& path) const noexcept { return fs::hash_value(path); }
  };
  const std::unordered_set<fs::path, PathHash> found(discovered.begin(), discovered.end());
  std::uint64_t stale = 0, known = 0;
  for (const auto& [path, file] : metadata_.indexed_files) {
    if (!found.contains(path)) continue;
    ++known;
    struct stat info {};
    const int error = ::stat(path.c_str(), &info) != 0 ? errno : 0;
    if (changed_since_indexed(path, file, error, static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec,
                              nullptr)) {
      ++stale;
    }
  }
  return {stale, found.size() - known};
}

}  // namespace threadseek
