#pragma once
// UTF-8 decoding shared by the parser and the debug quoting.

#include <cstddef>
#include <cstdint>

namespace sorbix::json::detail {

// Decodes one multi-byte UTF-8 sequence starting at `p` (whose first byte is
// >= 0x80). Returns its length (2-4) and sets `cp`, or 0 when the bytes are not
// a valid, shortest-form sequence of a scalar value (no surrogates, <= U+10FFFF).
inline std::size_t decode_utf8(const char* p, const char* end, std::uint32_t& cp) noexcept {
  std::size_t avail = static_cast<std::size_t>(end - p);
  unsigned char s[4] = {static_cast<unsigned char>(p[0]), 0, 0, 0};
  for (std::size_t i = 1; i < 4 && i < avail; ++i) s[i] = static_cast<unsigned char>(p[i]);
  unsigned char c = s[0];
  if (c < 0xC2) return 0;  // continuation byte or overlong 2-byte lead
  if (c < 0xE0) {
    if (avail < 2 || (s[1] & 0xC0) != 0x80) return 0;
    cp = (static_cast<std::uint32_t>(c & 0x1F) << 6) | (s[1] & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (avail < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogates
    cp = (static_cast<std::uint32_t>(c & 0x0F) << 12) | (static_cast<std::uint32_t>(s[1] & 0x3F) << 6) |
         (s[2] & 0x3F);
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    cp = (static_cast<std::uint32_t>(c & 0x07) << 18) | (static_cast<std::uint32_t>(s[1] & 0x3F) << 12) |
         (static_cast<std::uint32_t>(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Appends the UTF-8 form of scalar value `cp` at `out`; returns the new end.
inline char* encode_utf8(std::uint32_t cp, char* out) noexcept {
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

}  // namespace sorbix::json::detail
