// Portable block kernels: the reference the vector kernels must match byte
// for byte, and the fallback on processors without them.

#include "block_kernels.h"

namespace sorbix::bitpacker::detail {
namespace {

// Stored integers of a mode, in flat order.
template <unsigned Mode>
inline void to_stored(const std::uint32_t* in, std::uint32_t initial, std::uint32_t* x) noexcept {
  // Plain mode stores the values as they are, so initial plays no part in it.
  if constexpr (Mode == kPlain) {
    std::memcpy(x, in, 128 * sizeof(std::uint32_t));
  } else {
    std::uint32_t prev = initial;
    for (unsigned i = 0; i < 128; ++i) {
      // The subtraction wraps modulo 2^32, so a value below its predecessor gives a huge stored
      // integer instead of an error, and from_stored still restores it exactly. In strict mode,
      // initial 99 and in[0] = 100 store 0.
      x[i] = in[i] - prev - (Mode == kStrict ? 1u : 0u);
      prev = in[i];
    }
  }
}

// Undoes to_stored in place: x[i] is read before it is overwritten, and the running sum wraps just
// as the subtraction did.
template <unsigned Mode>
inline void from_stored(std::uint32_t* x, std::uint32_t initial) noexcept {
  if constexpr (Mode != kPlain) {
    std::uint32_t prev = initial;
    for (unsigned i = 0; i < 128; ++i) {
      prev += x[i] + (Mode == kStrict ? 1u : 0u);
      x[i] = prev;
    }
  }
}

template <unsigned Mode>
struct ScalarOps {
  template <unsigned B>
  struct Pack {
    static void run(const std::uint32_t* in, std::uint8_t* out, std::uint32_t initial) noexcept {
      if constexpr (B > 0) {
        std::uint32_t x[128];
        to_stored<Mode>(in, initial, x);
        constexpr std::uint32_t mask = low_mask(B);
        for (unsigned lane = 0; lane < 4; ++lane) {
          std::uint32_t acc = 0;
          unsigned fill = 0;
          unsigned word = 0;
          for (unsigned place = 0; place < 32; ++place) {
            const std::uint32_t v = x[4 * place + lane] & mask;
            // fill is below 32 here, so the shift is defined; bits pushed past bit 31 drop out of
            // acc and are recovered from v when the next word starts. With B = 5, place 6 begins
            // at fill 30: two bits end word 0, fill becomes 3 and v >> 2 seeds word 1.
            acc |= v << fill;
            fill += B;
            if (fill >= 32) {
              store_u32_le(out + 16 * word + 4 * lane, acc);
              ++word;
              fill -= 32;
              // The integer's high bits that did not fit start the next word.
              acc = fill != 0 ? v >> (B - fill) : 0;
            }
          }
        }
      }
    }
  };

  template <unsigned B>
  struct Unpack {
    static void run(const std::uint8_t* in, std::uint32_t* out, std::uint32_t initial) noexcept {
      if constexpr (B == 0) {
        // Width 0 reads no input; from_stored then turns the zeros into repeats of initial
        // (sorted) or initial + 1, initial + 2 and so on (strict).
        std::memset(out, 0, 128 * sizeof(std::uint32_t));
      } else {
        constexpr std::uint32_t mask = low_mask(B);
        for (unsigned lane = 0; lane < 4; ++lane) {
          for (unsigned place = 0; place < 32; ++place) {
            const unsigned bit = place * B;
            const unsigned word = bit / 32;
            const unsigned shift = bit % 32;
            std::uint64_t two = load_u32_le(in + 16 * word + 4 * lane);
            // The second word is loaded only when the value crosses into it; for place 31 it would
            // lie past the block's 16 * B bytes.
            if (shift + B > 32) {
              two |= std::uint64_t{load_u32_le(in + 16 * (word + 1) + 4 * lane)} << 32;
            }
            out[4 * place + lane] = static_cast<std::uint32_t>(two >> shift) & mask;
          }
        }
      }
      from_stored<Mode>(out, initial);
    }
  };

  // The highest set bit of the OR is that of the largest stored integer, so this one result gives
  // the width the whole block needs.
  static std::uint32_t or_stored(const std::uint32_t* in, std::uint32_t initial) noexcept {
    std::uint32_t acc = 0;
    std::uint32_t prev = initial;
    for (unsigned i = 0; i < 128; ++i) {
      if constexpr (Mode == kPlain) {
        acc |= in[i];
      } else {
        acc |= in[i] - prev - (Mode == kStrict ? 1u : 0u);
        prev = in[i];
      }
    }
    return acc;
  }
};

constexpr Kernels kScalar = make_kernels<ScalarOps>("scalar");

}  // namespace

const Kernels& scalar_kernels() noexcept { return kScalar; }

}  // namespace sorbix::bitpacker::detail
