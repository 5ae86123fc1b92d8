#pragma once

// Blocks of 128 u32 packed with one bit width b (0..32) into 16 * b bytes.
//
// Layout: value i sits in lane i % 4 at place i / 4. Each lane is a stream of
// 32 * b bits, value at place k in bits k*b .. k*b+b-1, cut into b u32 words;
// word w of lane j is stored little-endian at byte 16*w + 4*j. Four lanes fit
// one 128-bit register, which is what makes the vector kernels cheap.
//
// Modes turn the values y into the stored integers x (all mod 2^32):
//   plain:                   x[i] = y[i]
//   sorted deltas:           x[i] = y[i] - y[i-1],      y[-1] = initial
//   strictly sorted deltas:  x[i] = y[i] - y[i-1] - 1,  y[-1] = initial or,
//                            without one, u32::MAX (so x[0] = y[0])
// Deltas run in flat order 0..127; the lane split is storage only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sorbix::bitpacker {

inline constexpr std::size_t BLOCK_LEN = 128;
inline constexpr std::size_t MAX_BLOCK_BYTES = 16 * 32;

using Block = std::span<const std::uint32_t, BLOCK_LEN>;
using BlockOut = std::span<std::uint32_t, BLOCK_LEN>;

// Bytes of a packed block of width b.
constexpr std::size_t packed_block_len(std::uint8_t num_bits) noexcept {
  return std::size_t{16} * num_bits;
}

namespace detail {
struct Kernels;
}

// The packer for 128-integer blocks. Copy freely: it is one pointer to the
// kernel table chosen for this processor.
class BitPacker4x {
 public:
  // The fastest implementation this processor runs.
  BitPacker4x() noexcept;

  // The portable implementation (the reference the vector one must match).
  static BitPacker4x scalar() noexcept;
  // The SSE2 implementation, when built for this target.
  static std::optional<BitPacker4x> sse2() noexcept;

  const char* name() const noexcept;

  // Bit length of the OR of all values (0 for all zero, 32 with bit 31 set).
  std::uint8_t num_bits(Block values) const noexcept;
  // Bit length of the OR of the stored integers of the sorted mode.
  std::uint8_t num_bits_sorted(std::uint32_t initial, Block values) const noexcept;
  // Bit length of the OR of the stored integers of the strictly sorted mode.
  std::uint8_t num_bits_strictly_sorted(std::optional<std::uint32_t> initial,
                                        Block values) const noexcept;

  // Writes the 16 * num_bits bytes of the block and returns that number.
  // num_bits must be at most 32 and out at least 16 * num_bits bytes (both
  // are caller contracts and stop the program). Stored integers wider than
  // num_bits are cut to their low num_bits bits.
  std::size_t compress(Block values, std::span<std::uint8_t> out,
                       std::uint8_t num_bits) const noexcept;
  std::size_t compress_sorted(std::uint32_t initial, Block values,
                              std::span<std::uint8_t> out,
                              std::uint8_t num_bits) const noexcept;
  std::size_t compress_strictly_sorted(std::optional<std::uint32_t> initial,
                                       Block values, std::span<std::uint8_t> out,
                                       std::uint8_t num_bits) const noexcept;

  // Fills the 128 values from a packed block and returns the bytes read
  // (16 * num_bits). Widths above 32 and inputs shorter than the block are
  // refused (nullopt) before anything is read: both come from file bytes.
  std::optional<std::size_t> decompress(std::span<const std::uint8_t> in,
                                        BlockOut out,
                                        std::uint8_t num_bits) const noexcept;
  std::optional<std::size_t> decompress_sorted(std::uint32_t initial,
                                               std::span<const std::uint8_t> in,
                                               BlockOut out,
                                               std::uint8_t num_bits) const noexcept;
  std::optional<std::size_t> decompress_strictly_sorted(
      std::optional<std::uint32_t> initial, std::span<const std::uint8_t> in,
      BlockOut out, std::uint8_t num_bits) const noexcept;

  friend bool operator==(const BitPacker4x&, const BitPacker4x&) = default;

 private:
  explicit BitPacker4x(const detail::Kernels* kernels) noexcept : kernels_(kernels) {}
  const detail::Kernels* kernels_;
};

}  // namespace sorbix::bitpacker
