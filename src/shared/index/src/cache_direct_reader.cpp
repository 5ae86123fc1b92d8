#include "threadseek/index/cache_manager.h"

#include "cache_internal.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "sorbix/common/utf8.h"
#include "threadseek/base/text.h"

namespace threadseek {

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
    if (!begin_object() || !record(out, 1)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxSkipDepth = 32;  // well below the generic reader's limit

  // The members of an object whose '{' was taken: each key is handed to
  // `member`, which reads its value. False at the first that fails.
  template <class F>
  bool each_member(F&& member) {
    for (bool more = !end_object(); more; more = next_member()) {
      std::string_view key;
      if (!string(key) || !colon() || !member(key)) return false;
    }
    return !failed_;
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

  // The members of a record whose '{' was taken, by the record's one list
  // of keys (cache_keys); a key it does not know is skipped as a value
  // at `depth`. False on a key given twice (the generic reader names it) or
  // a required one missing.
  template <class Record>
  bool record(Record& out, int depth) {
    std::uint32_t seen = 0, required = 0;
    const bool members = each_member([&](std::string_view key) {
      std::uint32_t bit = 1;
      bool known = false, read = false;
      index_internal::each_cache_key(out, [&](std::string_view name, index_internal::CacheField, auto& member) {
        if (!known && key == name) {
          known = true;
          read = (seen & bit) == 0 && value(member);
          seen |= bit;
        }
        bit <<= 1;
      });
      return known ? read : skip_value(depth);
    });
    std::uint32_t bit = 1;
    index_internal::each_cache_key(out, [&](std::string_view, index_internal::CacheField presence, auto&) {
      if (presence == index_internal::CacheField::Required) required |= bit;
      bit <<= 1;
    });
    return members && (seen & required) == required;
  }

  // The values of the records' fields, by the member's type.
  bool value(std::uint64_t& out) { return unsigned_number(out); }
  bool value(bool& out) { return boolean(out); }
  bool value(sorbix::DateTime& out) { return time(out); }
  bool value(std::optional<sorbix::DateTime>& out) { return read_optional_time(out); }
  bool value(std::map<std::string, std::uint64_t>& out) { return read_counts(out); }
  bool value(std::map<std::string, FileMetadata, PathTextLess>& out) { return read_files(out); }
  bool value(std::set<std::string, PathTextLess>& out) { return read_paths(out); }
  bool value(std::optional<ParserSettings>& out) {
    skip_space();
    if (literal("null")) {
      out.reset();
      return true;
    }
    ParserSettings settings;
    if (!begin_object() || !record(settings, 3)) return false;
    out = settings;
    return true;
  }

  bool read_paths(std::set<std::string, PathTextLess>& out) {
    out.clear();
    if (!take('[')) return false;
    if (take(']')) return true;
    for (;;) {
      std::string_view path;
      if (!string(path)) return false;
      // Written in path order: the hint makes each insertion constant time.
      // The same path again keeps the first.
      out.emplace_hint(out.end(), path);
      skip_space();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      return take(']');
    }
  }

  bool read_files(std::map<std::string, FileMetadata, PathTextLess>& out) {
    if (!begin_object()) return false;
    for (bool more = !end_object(); more; more = next_member()) {
      std::string_view key;
      if (!string(key) || !colon()) return false;
      std::string path(key);
      FileMetadata file;
      if (!begin_object() || !record(file, 3)) return false;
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

}  // namespace threadseek
