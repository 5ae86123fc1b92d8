/*
 * Classifies, lowercases and trims UTF-8 text, with ICU supplying the Unicode properties and case
 * mappings. Text is read one code point at a time by decode_utf8, which moves the position it is
 * given. Lowercasing beyond ASCII goes through UTF-16, the form u_strToLower works on, and back to
 * UTF-8.
 */
#include "sorbix/common/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

namespace sorbix::unicode {

namespace {

// Appends the UTF-16 form of a UTF-8 text.
void append_utf16(std::string_view text, std::vector<UChar>& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = decode_utf8(text, pos);
    if (c < 0x10000) {
      out.push_back(static_cast<UChar>(c));
    } else {
      // Code points above 0xFFFF take a surrogate pair: U+1F600 becomes D83D DE00.
      out.push_back(static_cast<UChar>(U16_LEAD(c)));
      out.push_back(static_cast<UChar>(U16_TRAIL(c)));
    }
  }
}

void append_utf8_from_utf16(const UChar* units, std::int32_t length, std::string& out) {
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Advances i by one or two units, joining a surrogate pair into one code point.
    U16_NEXT(units, i, length, c);
    append_utf8(static_cast<char32_t>(c), out);
  }
}

}  // namespace

namespace detail {

bool is_white_space_non_ascii(char32_t c) noexcept {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

bool is_alphanumeric_non_ascii(char32_t c) noexcept {
  const auto cp = static_cast<UChar32>(c);
  return (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0 || u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) != 0;
}

}  // namespace detail

bool is_alphabetic(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t c) noexcept {
  // The N categories cover more than decimal digits: letter numbers such as Roman numerals and
  // fractions such as ½ count too.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

void append_lowercase(char32_t c, std::string& out) {
  if (c < 0x80) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(static_cast<char>((ascii_flags(b) & detail::kAsciiUpper) ? b + 32 : b));
    return;
  }
  const auto cp = static_cast<UChar32>(c);
  // The range test comes first so that ICU is not asked about values beyond Unicode; characters
  // that lowercasing leaves alone skip the UTF-16 trip.
  if (c > 0x10FFFF || !u_hasBinaryProperty(cp, UCHAR_CHANGES_WHEN_LOWERCASED)) {
    append_utf8(c, out);
    return;
  }
  // A lone character has no context, so the root locale's full mapping is the
  // character's own mapping (the final-sigma rule cannot apply).
  UChar src[2];
  std::int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, cp);
  // One character can lowercase to several: U+0130 becomes i followed by U+0307.
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t n = u_strToLower(dest, 8, src, src_len, "", &status);
  // On overflow n is the length needed, not the length written, so dest must not be read; the
  // simple one-to-one mapping is used instead.
  if (U_FAILURE(status) || n > 8) {
    append_utf8(static_cast<char32_t>(u_tolower(cp)), out);
    return;
  }
  append_utf8_from_utf16(dest, n, out);
}

std::string lowercase_each_char(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) append_lowercase(decode_utf8(text, pos), out);
  return out;
}

std::string to_lowercase(std::string_view text) {
  bool ascii = true;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // ASCII letters lowercase the same in any context, so the per-character path gives the full
  // result without UTF-16.
  if (ascii) return lowercase_each_char(text);
  std::vector<UChar> src;
  src.reserve(text.size());
  // The whole text is converted at once because context matters: a capital sigma ending a word
  // becomes ς, while lowercase_each_char would give σ.
  append_utf16(text, src);
  std::vector<UChar> dest(src.size() + 16);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t n = u_strToLower(dest.data(), static_cast<std::int32_t>(dest.size()), src.data(),
                                static_cast<std::int32_t>(src.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU returns the length needed, so the second call fits. The status must be reset
    // first, since ICU functions do nothing when handed a failure.
    dest.resize(static_cast<std::size_t>(n));
    status = U_ZERO_ERROR;
    n = u_strToLower(dest.data(), static_cast<std::int32_t>(dest.size()), src.data(),
                     static_cast<std::int32_t>(src.size()), "", &status);
  }
  if (U_FAILURE(status)) return lowercase_each_char(text);
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  append_utf8_from_utf16(dest.data(), n, out);
  return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // Decoding moves next, and begin follows only past white space, so the first other character
    // stays in the result.
    std::size_t next = begin;
    if (!is_white_space(decode_utf8(text, next))) break;
    begin = next;
  }
  // Scan forward and remember the end of the last non-blank character, so that
  // no backwards UTF-8 decoding is needed.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const char32_t c = decode_utf8(text, pos);
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

bool is_white_space_only(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_white_space(decode_utf8(text, pos))) return false;
  }
  // Empty text counts as white space only.
  return true;
}

}  // namespace sorbix::unicode
