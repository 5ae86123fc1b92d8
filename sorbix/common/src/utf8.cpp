/*
 * Checks UTF-8 and repairs it. first_invalid returns the offset of the first malformed sequence,
 * or nothing; lossy copies the text up to there and then goes on sequence by sequence, putting
 * replacement text in place of the malformed ones.
 */
#include "sorbix/common/utf8.h"

#include <emmintrin.h>

namespace sorbix::utf8 {

std::optional<std::size_t> first_invalid(std::string_view bytes) noexcept {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* p = begin;
  while (p < end) {
    // Plain ASCII dominates logs and index files: skip it sixteen bytes at a
    // time.
    while (end - p >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Collects the high bit of each byte, so zero means sixteen ASCII bytes. With mask 0b1000,
      // three ASCII bytes are skipped and p lands on the fourth.
      const int mask = _mm_movemask_epi8(chunk);
      if (mask == 0) {
        p += 16;
        continue;
      }
      p += __builtin_ctz(static_cast<unsigned>(mask));
      break;
    }
    if (p >= end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode(p, end, cp);
    if (len == 0) return static_cast<std::size_t>(p - begin);
    p += len;
  }
  return std::nullopt;
}

std::string lossy(std::string_view bytes) {
  const std::optional<std::size_t> bad = first_invalid(bytes);
  if (!bad) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.data(), *bad);
  const char* p = bytes.data() + *bad;
  const char* const end = bytes.data() + bytes.size();
  while (p < end) {
    char32_t cp;
    const std::size_t len = decode(p, end, cp);
    if (len == 0) {
      out.append(kReplacementText);
      // Must move at least one byte, or the loop would not end.
      p += invalid_length(p, end);
      continue;
    }
    out.append(p, len);
    p += len;
  }
  return out;
}

}  // namespace sorbix::utf8
