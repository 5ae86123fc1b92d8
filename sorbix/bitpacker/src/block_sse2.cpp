// SSE2 block kernels: the four lanes of a block live in one register, so a
// block of width b is b vector stores (or loads) with constant shifts.
// SSE2 is part of the x86-64 baseline; other targets use the scalar kernels.

#include "block_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace sorbix::bitpacker::detail {
namespace {

// Going through memcpy lets p have any alignment, which a plain __m128i dereference would not.
inline __m128i load128(const void* p) noexcept {
  __m128i v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store128(void* p, __m128i v) noexcept { std::memcpy(p, &v, sizeof v); }

template <unsigned Mode>
struct Sse2Ops {
  // The flat-order predecessors of the four values in `cur`:
  // (prev[3], cur[0], cur[1], cur[2]).
  static inline __m128i predecessors(__m128i cur, __m128i prev) noexcept {
    // The byte shifts move whole lanes: cur goes up by one lane and lane 3 of prev drops into lane
    // 0. For cur = (5, 6, 7, 8) and prev = (1, 2, 3, 4) the result is (4, 5, 6, 7).
    return _mm_or_si128(_mm_slli_si128(cur, 4), _mm_srli_si128(prev, 12));
  }

  static inline __m128i to_stored(__m128i cur, __m128i& prev) noexcept {
    if constexpr (Mode == kPlain) {
      return cur;
    } else {
      __m128i d = _mm_sub_epi32(cur, predecessors(cur, prev));
      // prev must change only after the subtraction has used it. Just its lane 3 matters, which is
      // why run can start it with initial in all four lanes.
      prev = cur;
      if constexpr (Mode == kStrict) d = _mm_sub_epi32(d, _mm_set1_epi32(1));
      return d;
    }
  }

  // Running sum in flat order: a prefix sum inside the register plus the
  // last value of the previous register.
  static inline __m128i from_stored(__m128i x, __m128i& prev) noexcept {
    if constexpr (Mode == kPlain) {
      return x;
    } else {
      if constexpr (Mode == kStrict) x = _mm_add_epi32(x, _mm_set1_epi32(1));
      // Two shifted additions make the prefix sum: (a, b, c, d) becomes (a, a+b, b+c, c+d), then
      // (a, a+b, a+b+c, a+b+c+d). In strict mode the 1 is added beforehand so that it accumulates
      // once per position.
      x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
      x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
      // The shuffle copies lane 3 of prev, the last value decoded so far, into all lanes.
      x = _mm_add_epi32(x, _mm_shuffle_epi32(prev, 0xFF));
      prev = x;
      return x;
    }
  }

  template <unsigned B>
  struct Pack {
    // Adds the four integers at place K, one per lane, to the word being filled, with the word and
    // shift fixed at compile time. With B = 5, K = 6 starts at bit 30: the low two bits complete
    // word 0, which is stored, and x >> 2 starts word 1 for K = 7 at shift 3. K = 31 ends exactly
    // at bit 32 * B, so nothing is left to flush.
    template <std::size_t K>
    static inline void step(const std::uint32_t* in, std::uint8_t* out, __m128i mask,
                            __m128i& prev, __m128i& acc) noexcept {
      constexpr unsigned bit = K * B;
      constexpr unsigned word = bit / 32;
      constexpr unsigned shift = bit % 32;
      __m128i x = to_stored(load128(in + 4 * K), prev);
      if constexpr (B < 32) x = _mm_and_si128(x, mask);
      if constexpr (shift == 0) {
        acc = x;
      } else {
        acc = _mm_or_si128(acc, _mm_slli_epi32(x, shift));
      }
      if constexpr (shift + B >= 32) {
        store128(out + 16 * word, acc);
        if constexpr (shift + B > 32) acc = _mm_srli_epi32(x, 32 - shift);
      }
    }

    static void run(const std::uint32_t* in, std::uint8_t* out, std::uint32_t initial) noexcept {
      if constexpr (B > 0) {
        const __m128i mask = _mm_set1_epi32(static_cast<int>(low_mask(B)));
        __m128i prev = _mm_set1_epi32(static_cast<int>(initial));
        __m128i acc = _mm_setzero_si128();
        // The comma fold runs the steps in ascending K. That order is required, because prev and
        // acc carry state from each step to the next.
        [&]<std::size_t... K>(std::index_sequence<K...>) {
          (step<K>(in, out, mask, prev, acc), ...);
        }(std::make_index_sequence<32>{});
      }
    }
  };

  template <unsigned B>
  struct Unpack {
    template <std::size_t K>
    static inline void step(const std::uint8_t* in, std::uint32_t* out, __m128i mask,
                            __m128i& prev, __m128i& cur) noexcept {
      __m128i x;
      if constexpr (B == 0) {
        x = _mm_setzero_si128();
      } else {
        constexpr unsigned bit = K * B;
        constexpr unsigned word = bit / 32;
        constexpr unsigned shift = bit % 32;
        // cur keeps the last word loaded, so each word is read once. With B = 5, K = 6 takes two
        // bits from word 0, loads word 1 for the other three, and K = 7 continues from that same
        // cur at shift 3.
        if constexpr (shift == 0) {
          cur = load128(in + 16 * word);
          x = cur;
        } else {
          x = _mm_srli_epi32(cur, shift);
        }
        // Loading only on a real crossing keeps the last step inside the 16 * B input bytes.
        if constexpr (shift + B > 32) {
          cur = load128(in + 16 * (word + 1));
          x = _mm_or_si128(x, _mm_slli_epi32(cur, 32 - shift));
        }
        if constexpr (B < 32) x = _mm_and_si128(x, mask);
      }
      store128(out + 4 * K, from_stored(x, prev));
    }

    static void run(const std::uint8_t* in, std::uint32_t* out, std::uint32_t initial) noexcept {
      const __m128i mask = _mm_set1_epi32(static_cast<int>(low_mask(B)));
      __m128i prev = _mm_set1_epi32(static_cast<int>(initial));
      __m128i cur = _mm_setzero_si128();
      [&]<std::size_t... K>(std::index_sequence<K...>) {
        (step<K>(in, out, mask, prev, cur), ...);
      }(std::make_index_sequence<32>{});
    }
  };

  static std::uint32_t or_stored(const std::uint32_t* in, std::uint32_t initial) noexcept {
    __m128i prev = _mm_set1_epi32(static_cast<int>(initial));
    __m128i acc = _mm_setzero_si128();
    for (unsigned k = 0; k < 32; ++k) {
      acc = _mm_or_si128(acc, to_stored(load128(in + 4 * k), prev));
    }
    // Folds four lanes into one: 0x4E swaps the 64-bit halves and 0xB1 swaps neighbouring lanes,
    // so after both ORs lane 0 holds the bits of all four.
    acc = _mm_or_si128(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_or_si128(acc, _mm_shuffle_epi32(acc, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(acc));
  }
};

constexpr Kernels kSse2 = make_kernels<Sse2Ops>("sse2");

}  // namespace

const Kernels* sse2_kernels() noexcept { return &kSse2; }

}  // namespace sorbix::bitpacker::detail

#else

namespace sorbix::bitpacker::detail {
const Kernels* sse2_kernels() noexcept { return nullptr; }
}  // namespace sorbix::bitpacker::detail

#endif
