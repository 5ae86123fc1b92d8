/*
 * Checks bytes for strict UTF-8 and converts arbitrary bytes to a valid UTF-8 string. Both
 * functions take the sequence length from the lead byte and narrow the range of the second byte;
 * the check stops at the first bad sequence, the conversion replaces it and goes on.
 */
#pragma once

#include <cstdint>
#include <span>

namespace sorbix::directory::detail {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(std::span<const std::uint8_t> s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Only the second byte has a range that depends on the lead: E0 80 would be overlong, ED A0 a
    // surrogate, F4 90 above U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before `s[i + 1]` is read, as the sequence may be cut off by the end of input.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace sorbix::directory::detail

#include <string>

namespace sorbix::directory::detail {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart by U+FFFD.
inline std::string to_utf8_lossy(std::span<const std::uint8_t> s) {
  std::string out;
  // A first estimate only: a replacement takes three bytes, so the output can outgrow the input.
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // `good` counts the leading bytes that form a valid prefix; it is 0 when the byte cannot start
    // a sequence.
    std::size_t good = len == 0 ? 0 : 1;
    while (good > 0 && good < len && i + good < n) {
      const std::uint8_t b = s[i + good];
      const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (len != 0 && good == len) {
      out.append(reinterpret_cast<const char*>(s.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips just the valid prefix, so the byte that broke it is examined afresh. E2 82 41 gives
      // one U+FFFD and then "A"; E0 80 gives two, as 80 cannot follow E0.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

}  // namespace sorbix::directory::detail
