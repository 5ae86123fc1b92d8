#pragma once
// UTF-8, the encoding of every text in the system: checking, decoding,
// encoding and repairing, in one place so that the JSON reader, the index
// files, the log reader and the views agree on what a well-formed text is.
//
// Well-formed means the shortest form of a Unicode scalar value: no overlong
// forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF. Nothing here
// reads outside the bytes it is given, whatever they hold.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorbix::utf8 {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

namespace detail {

// Allowed range of the second byte of a sequence, by lead byte (the first
// byte decides how short a form may be and how high it may reach).
struct SecondByteRange {
  unsigned char lo;
  unsigned char hi;
};
constexpr SecondByteRange second_byte_range(unsigned char lead) noexcept {
  if (lead == 0xE0) return {0xA0, 0xBF};  // overlong below U+0800
  if (lead == 0xED) return {0x80, 0x9F};  // surrogates
  if (lead == 0xF0) return {0x90, 0xBF};  // overlong below U+10000
  if (lead == 0xF4) return {0x80, 0x8F};  // above U+10FFFF
  return {0x80, 0xBF};
}

// Number of bytes of the sequence a lead byte starts, 0 for a byte that
// starts none (a continuation byte, C0, C1, F5..FF).
constexpr std::size_t sequence_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace detail

// Decodes the sequence starting at p (p < end). Returns its length (1 to 4)
// and sets cp, or returns 0 when the bytes at p do not start a well-formed
// sequence (cp is then left alone).
inline std::size_t decode(const char* p, const char* end, char32_t& cp) noexcept {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const unsigned char b0 = u[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  const std::size_t len = detail::sequence_length(b0);
  if (len == 0 || static_cast<std::size_t>(end - p) < len) return 0;
  const detail::SecondByteRange range = detail::second_byte_range(b0);
  if (u[1] < range.lo || u[1] > range.hi) return 0;
  if (len == 2) {
    cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | (u[1] & 0x3F);
    return 2;
  }
  if (!detail::is_continuation(u[2])) return 0;
  if (len == 3) {
    cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(u[1] & 0x3F) << 6) | (u[2] & 0x3F);
    return 3;
  }
  if (!detail::is_continuation(u[3])) return 0;
  cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (static_cast<char32_t>(u[1] & 0x3F) << 12) |
       (static_cast<char32_t>(u[2] & 0x3F) << 6) | (u[3] & 0x3F);
  return 4;
}

// Where decode fails: the length (1 to 3) of the maximal ill-formed subpart
// at p, the bytes that one U+FFFD stands for in lossy decoding (the Unicode
// standard's recommended practice: a cut-off sequence gives one replacement,
// each stray byte one of its own).
inline std::size_t invalid_length(const char* p, const char* end) noexcept {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const std::size_t len = detail::sequence_length(u[0]);
  if (len <= 1) return 1;
  const std::size_t left = static_cast<std::size_t>(end - p);
  const detail::SecondByteRange range = detail::second_byte_range(u[0]);
  std::size_t k = 1;
  if (k < left && u[1] >= range.lo && u[1] <= range.hi) {
    ++k;
    while (k < len && k < left && detail::is_continuation(u[k])) ++k;
  }
  return k;
}

// The code point at text[pos], moving pos past it; a byte that does not start
// a well-formed sequence reads as U+FFFD and moves pos by one byte.
// REQUIRES: pos < text.size().
inline char32_t next_or_replacement(std::string_view text, std::size_t& pos) noexcept {
  char32_t cp = kReplacementCharacter;
  const std::size_t n = decode(text.data() + pos, text.data() + text.size(), cp);
  pos += n == 0 ? 1 : n;
  return cp;
}

// The byte offset of the first byte that does not start a well-formed
// sequence, or none when the whole text is well-formed.
std::optional<std::size_t> first_invalid(std::string_view bytes) noexcept;

inline bool is_valid(std::string_view bytes) noexcept { return !first_invalid(bytes); }
inline bool is_valid(std::span<const std::uint8_t> bytes) noexcept {
  return is_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Writes the UTF-8 form of cp at out (room for 4 bytes) and returns the end
// of what it wrote. REQUIRES: cp <= U+10FFFF. A surrogate is written in the
// same bit pattern, which is not well-formed: readers of \u escapes rely on
// that and check the result; use append for text that must be well-formed.
inline char* encode(char32_t cp, char* out) noexcept {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

constexpr bool is_scalar_value(char32_t cp) noexcept { return cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF); }

// Appends the UTF-8 form of cp; a surrogate or a value above U+10FFFF
// appends U+FFFD.
inline void append(char32_t cp, std::string& out) {
  char buffer[4];
  const char* end = encode(is_scalar_value(cp) ? cp : kReplacementCharacter, buffer);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// The text with each maximal ill-formed subpart replaced by U+FFFD
// (invalid_length); a well-formed text comes back unchanged.
std::string lossy(std::string_view bytes);
inline std::string lossy(std::span<const std::uint8_t> bytes) {
  return lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace sorbix::utf8
