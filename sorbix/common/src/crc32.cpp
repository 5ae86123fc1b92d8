#include "sorbix/common/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sorbix {
namespace {

#if defined(__x86_64__)
[[gnu::target("pclmul,sse4.1")]] inline __m128i load(const std::uint8_t* at) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// a times x^k mod P (both halves of k), added to the next 16 bytes.
[[gnu::target("pclmul,sse4.1")]] inline __m128i fold(__m128i a, __m128i k, __m128i next) noexcept {
  const __m128i lo = _mm_clmulepi64_si128(a, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(a, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Carry-less multiplication folding (reflected CRC-32, polynomial
// 0x04C11DB7): four 16-byte lanes are folded 64 bytes at a time, then into
// one lane, then reduced to 32 bits with a Barrett step. It runs several
// times faster than the table-driven code, and every file footer checksums
// all the bytes written (merges write hundreds of megabytes).
//
// crc is the running register (not inverted); len is a multiple of 16, at
// least 64.
[[gnu::target("pclmul,sse4.1")]] std::uint32_t fold_crc32(std::uint32_t crc, const std::uint8_t* p, std::size_t len) noexcept {
  // x^(4*128+32) mod P and x^(4*128-32) mod P, reflected: folding by 64 bytes.
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  // The same for 16 bytes.
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  // x^64 mod P, reflected.
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  // The polynomial and its Barrett constant, reflected.
  const __m128i poly_mu = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += 64;
  len -= 64;
  while (len >= 64) {
    x1 = fold(x1, k1k2, load(p));
    x2 = fold(x2, k1k2, load(p + 16));
    x3 = fold(x3, k1k2, load(p + 32));
    x4 = fold(x4, k1k2, load(p + 48));
    p += 64;
    len -= 64;
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  while (len >= 16) {
    x1 = fold(x1, k3k4, load(p));
    p += 16;
    len -= 16;
  }
  // 128 bits to 64 (appending 32 zero bits), then 64 to 32.
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(k3k4, x1, 0x01), _mm_srli_si128(x1, 8));
  const __m128i high = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00), high);
  // Barrett reduction.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly_mu, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly_mu, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool has_clmul() noexcept {
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}
#endif

constexpr std::size_t kFoldMinBytes = 64;

}  // namespace

void Crc32Hasher::update(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t len = bytes.size();
#if defined(__x86_64__)
  if (len >= kFoldMinBytes && has_clmul()) {
    const std::size_t folded = len & ~std::size_t{15};
    // The checksum is the inverted register, on both sides.
    crc_ = ~fold_crc32(~crc_, p, folded);
    p += folded;
    len -= folded;
  }
#endif
  if (len > 0) crc_ = static_cast<std::uint32_t>(::crc32_z(crc_, p, len));
}

void Crc32Hasher::update(std::string_view text) noexcept {
  update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
  Crc32Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

std::uint32_t crc32(std::string_view text) noexcept {
  Crc32Hasher hasher;
  hasher.update(text);
  return hasher.finalize();
}

}  // namespace sorbix
