#pragma once
// The body of the batch VInt reader, compiled twice: once for any CPU and
// once with BMI2 (pext/bzhi) when SORBIX_VINT_BATCH_BMI2 is defined, the
// includer having switched the target to BMI2 (after its own includes, so no
// shared inline code is built for BMI2). Internal linkage in each includer.

#include <bit>
#include <cstdint>
#include <cstring>

#include "sorbix/common/binary.h"
#include "sorbix/common/try.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(SORBIX_VINT_BATCH_BMI2)
#include <immintrin.h>
#endif

namespace sorbix::detail {

#if defined(__x86_64__)
// The BMI2 build (vint_batch_bmi2.cpp).
io::Status vint_batch_bmi2(ByteCursor& cursor, std::span<std::uint64_t> out);
#endif

namespace {

// Bit j set when byte j of the 64 bytes at p has its high (stop) bit set.
inline std::uint64_t stop_mask64(const std::uint8_t* p) noexcept {
#if defined(__SSE2__)
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i v;
    std::memcpy(&v, p + 16 * i, 16);
    mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(v))) << (16 * i);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < 8; ++i) {
    // Gathers the eight high bits of a word into one byte.
    const std::uint64_t w = load_u64_le(p + 8 * i) & 0x8080808080808080ULL;
    mask |= ((w * 0x0002040810204081ULL) >> 56) << (8 * i);
  }
  return mask;
#endif
}

// The value bits of the first len (1..8) bytes of x.
inline std::uint64_t low_value(std::uint64_t x, unsigned len) noexcept {
#if defined(SORBIX_VINT_BATCH_BMI2)
  return _pext_u64(_bzhi_u64(x, 8 * len), 0x7f7f7f7f7f7f7f7fULL);
#else
  const unsigned shift = 64 - 8 * len;
  x = (x << shift) >> shift;
  return vint_compact(x & 0x7f7f7f7f7f7f7f7fULL);
#endif
}

inline io::Status vint_batch_impl(ByteCursor& cursor, std::span<std::uint64_t> out) {
  constexpr std::size_t kWindow = 64;
  constexpr std::size_t kSlack = 16;  // loads reach at most 10 bytes past a value's start
  const std::uint8_t* p = cursor.data();
  std::size_t n = cursor.size();
  std::uint64_t* dst = out.data();
  const std::size_t want = out.size();
  std::size_t count = 0;
  // Every value ending in a 64-byte window is found from one stop-bit mask, so
  // the next value's position never waits on the previous value's decode.
  while (count < want && n >= kWindow + kSlack) {
    std::uint64_t mask = stop_mask64(p);
    std::size_t start = 0;
    bool corrupt = false;
    while (mask != 0 && count < want) {
      const auto end = static_cast<std::size_t>(std::countr_zero(mask));
      const std::size_t len = end - start + 1;
      const std::uint8_t* q = p + start;
      std::uint64_t value;
      if (len <= 8) [[likely]] {
        value = low_value(load_u64_le(q), static_cast<unsigned>(len));
      } else {
        // Nine or ten bytes, told apart without a branch.
        const std::uint64_t b8 = q[8];
        const std::uint64_t b9 = q[9];
        const std::uint64_t ten = len == 10;
        if ((len > 10) | (ten & ((b9 & 0xfe) != 0x80))) [[unlikely]] {
          corrupt = true;
          break;
        }
        value = low_value(load_u64_le(q), 8) | ((b8 & 0x7f) << 56) | ((b9 & ten) << 63);
      }
      dst[count++] = value;
      start = end + 1;
      mask &= mask - 1;
    }
    p += start;
    n -= start;
    if (corrupt || start == 0) break;  // the one-at-a-time reader reports it
  }
  cursor = ByteCursor(p, n);
  while (count < want) {
    SORBIX_ASSIGN_OR_RETURN(auto&& value, VInt::deserialize_u64(cursor));
    dst[count++] = value;
  }
  return {};
}

}  // namespace
}  // namespace sorbix::detail
