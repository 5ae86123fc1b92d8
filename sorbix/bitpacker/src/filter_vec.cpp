/*
 * Replaces a vector of values with the ids of those inside an inclusive range, reusing the same
 * storage. filter_in_place picks a variant through avx2_available, which caches the processor test
 * in an atomic byte. Both variants write ids at a position that never overtakes the read position,
 * then shrink the vector to the number kept. The AVX2 path handles groups of eight through a
 * permutation table and finishes the remainder with the scalar loop.
 */
#include "filter_vec.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SORBIX_BITPACKER_HAVE_AVX2 1
#endif

namespace sorbix::bitpacker::filter_vec {

void filter_in_place_scalar(std::uint32_t lo, std::uint32_t hi, std::uint32_t start,
                            std::vector<std::uint32_t>& values) {
  std::size_t out = 0;
  const std::size_t n = values.size();
  std::uint32_t* data = values.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = data[i];
    // The id is written before the test and out advances only on a pass, so a failing id is
    // overwritten by the next one or cut off by resize. v has to be read first, since out may
    // equal i.
    data[out] = start + static_cast<std::uint32_t>(i);
    out += (lo <= v && v <= hi) ? 1 : 0;
  }
  values.resize(out);
}

namespace {

// 0 not yet tested, 1 present, 2 absent. Every thread that tests writes the
// same value.
std::atomic<std::uint8_t> g_avx2_state{0};

}  // namespace

bool avx2_available() noexcept {
  // Relaxed order is enough because the byte publishes no other data; threads that race here
  // merely repeat the test.
  std::uint8_t state = g_avx2_state.load(std::memory_order_relaxed);
  if (state == 0) {
#if defined(SORBIX_BITPACKER_HAVE_AVX2)
    __builtin_cpu_init();
    state = __builtin_cpu_supports("avx2") ? 1 : 2;
#else
    state = 2;
#endif
    g_avx2_state.store(state, std::memory_order_relaxed);
  }
  return state == 1;
}

#if defined(SORBIX_BITPACKER_HAVE_AVX2)

namespace {

// Entry m lists the positions of the set bits of m in ascending order, the
// remaining lanes 0: a permutation that packs the passing lanes to the front.
using Permutation = std::array<std::uint32_t, 8>;
// For m = 0b00100110 the entry is {1, 2, 5, 0, 0, 0, 0, 0}.
constexpr std::array<Permutation, 256> kPermutations = [] {
  std::array<Permutation, 256> table{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned k = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if ((m >> lane) & 1) table[m][k++] = lane;
    }
  }
  return table;
}();

__attribute__((target("avx2"))) inline __m256i load256(const void* p) noexcept {
  __m256i v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

__attribute__((target("avx2"))) inline void store256(void* p, __m256i v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

__attribute__((target("avx2"))) void filter_in_place_avx2(std::uint32_t lo, std::uint32_t hi,
                                                          std::uint32_t start,
                                                          std::vector<std::uint32_t>& values) {
  const std::size_t n = values.size();
  std::uint32_t* data = values.data();
  // Flipping bit 31 makes signed comparisons order the values as unsigned.
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  // The bounds get the same flip as the data, otherwise the comparisons would mix two orders.
  const __m256i vlo = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(lo)), flip);
  const __m256i vhi = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(hi)), flip);
  const __m256i eight = _mm256_set1_epi32(8);
  __m256i ids = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(start)),
                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  std::size_t out = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_xor_si256(load256(data + i), flip);
    const __m256i fail = _mm256_or_si256(_mm256_cmpgt_epi32(vlo, v), _mm256_cmpgt_epi32(v, vhi));
    // AVX2 has only a greater-than comparison for integers, so failures are collected and
    // inverted. The 0xFF drops the upper bits that the inversion sets, keeping pass a valid table
    // index.
    const unsigned pass = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(fail))) & 0xFFu;
    const __m256i perm = load256(kPermutations[pass].data());
    // out <= i, so the 8 lanes written never reach past the group just read.
    store256(data + out, _mm256_permutevar8x32_epi32(ids, perm));
    // Only the first popcount(pass) lanes count; the rest are overwritten by the next group or
    // removed by resize.
    out += static_cast<std::size_t>(std::popcount(pass));
    ids = _mm256_add_epi32(ids, eight);
  }
  // Handles the last 0 to 7 values, continuing from the same out and i.
  for (; i < n; ++i) {
    const std::uint32_t v = data[i];
    data[out] = start + static_cast<std::uint32_t>(i);
    out += (lo <= v && v <= hi) ? 1 : 0;
  }
  values.resize(out);
}

#else

// Keeps the symbol defined on other targets, where avx2_available returns false.
void filter_in_place_avx2(std::uint32_t lo, std::uint32_t hi, std::uint32_t start,
                          std::vector<std::uint32_t>& values) {
  filter_in_place_scalar(lo, hi, start, values);
}

#endif

void filter_in_place(std::uint32_t lo, std::uint32_t hi, std::uint32_t start,
                     std::vector<std::uint32_t>& values) {
  if (avx2_available()) {
    filter_in_place_avx2(lo, hi, start, values);
  } else {
    filter_in_place_scalar(lo, hi, start, values);
  }
}

}  // namespace sorbix::bitpacker::filter_vec
