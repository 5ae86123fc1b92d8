/*
 * Packs and unpacks blocks of 128 integers by choosing a kernel from a table; the bit work itself
 * is done by the kernels. The mode picks the table row, and packing and unpacking also index it by
 * width. A caller takes the width from the num_bits function of a mode, then compresses with that
 * mode and the same initial value. Decompression needs the same mode, initial value and width
 * again, since the packed bytes hold none of them.
 */
#include "sorbix/bitpacker/bitpacker4x.h"

#include <bit>
#include <limits>

#include "block_kernels.h"
#include "contract.h"

namespace sorbix::bitpacker {
namespace {

using detail::kPlain;
using detail::kSorted;
using detail::kStrict;

// Stands in for a missing initial value in strict mode. The first stored integer is then y[0] -
// (2^32 - 1) - 1, which is y[0] modulo 2^32, so a first value of 7 is stored as 7 and a block may
// start with 0.
constexpr std::uint32_t kNoInitial = std::numeric_limits<std::uint32_t>::max();

// The choice is made once and kept, so all default-constructed packers hold the same pointer and
// compare equal.
const detail::Kernels* best_kernels() noexcept {
  // SSE2 is always there on x86-64; the test is a build-time one.
  static const detail::Kernels* const chosen = [] {
    const detail::Kernels* sse2 = detail::sse2_kernels();
    return sse2 != nullptr ? sse2 : &detail::scalar_kernels();
  }();
  return chosen;
}

std::uint8_t bit_length(std::uint32_t v) noexcept {
  return static_cast<std::uint8_t>(std::bit_width(v));
}

// Has to run before the kernel lookup, because num_bits is used there as an index and the kernel
// gets only a bare pointer, without the size of out.
void check_compress_args(std::span<std::uint8_t> out, std::uint8_t num_bits) noexcept {
  if (num_bits > 32) detail::contract_failure("assertion failed: num_bits <= 32");
  if (out.size() < packed_block_len(num_bits)) {
    detail::contract_failure("assertion failed: output.len() >= 16 * num_bits");
  }
}

// Input longer than the block is accepted, so a caller can pass the rest of a buffer and advance
// by the returned length. Width 7 needs 112 bytes.
bool decompress_args_ok(std::span<const std::uint8_t> in, std::uint8_t num_bits) noexcept {
  return num_bits <= 32 && in.size() >= packed_block_len(num_bits);
}

}  // namespace

BitPacker4x::BitPacker4x() noexcept : kernels_(best_kernels()) {}

BitPacker4x BitPacker4x::scalar() noexcept { return BitPacker4x(&detail::scalar_kernels()); }

std::optional<BitPacker4x> BitPacker4x::sse2() noexcept {
  const detail::Kernels* k = detail::sse2_kernels();
  if (k == nullptr) return std::nullopt;
  return BitPacker4x(k);
}

const char* BitPacker4x::name() const noexcept { return kernels_->name; }

std::uint8_t BitPacker4x::num_bits(Block values) const noexcept {
  // The OR has the same highest set bit as the largest value, so no maximum is needed: 1, 4 and 2
  // give 7, which is 3 bits. Plain mode has no initial value, so 0 is passed.
  return bit_length(kernels_->or_stored[kPlain](values.data(), 0));
}

std::uint8_t BitPacker4x::num_bits_sorted(std::uint32_t initial, Block values) const noexcept {
  // Measures the differences, not the values: after initial 10, the values 12 and 15 count as 2
  // and 3. Another initial value at compression could make the first difference wider than this
  // result.
  return bit_length(kernels_->or_stored[kSorted](values.data(), initial));
}

std::uint8_t BitPacker4x::num_bits_strictly_sorted(std::optional<std::uint32_t> initial,
                                                   Block values) const noexcept {
  // Each difference is one smaller than in sorted mode: after initial 10, the values 12 and 15
  // count as 1 and 2. A run of consecutive integers therefore needs width 0.
  return bit_length(kernels_->or_stored[kStrict](values.data(), initial.value_or(kNoInitial)));
}

std::size_t BitPacker4x::compress(Block values, std::span<std::uint8_t> out,
                                  std::uint8_t num_bits) const noexcept {
  check_compress_args(out, num_bits);
  kernels_->pack[kPlain][num_bits](values.data(), out.data(), 0);
  return packed_block_len(num_bits);
}

std::size_t BitPacker4x::compress_sorted(std::uint32_t initial, Block values,
                                         std::span<std::uint8_t> out,
                                         std::uint8_t num_bits) const noexcept {
  check_compress_args(out, num_bits);
  kernels_->pack[kSorted][num_bits](values.data(), out.data(), initial);
  return packed_block_len(num_bits);
}

std::size_t BitPacker4x::compress_strictly_sorted(std::optional<std::uint32_t> initial,
                                                  Block values, std::span<std::uint8_t> out,
                                                  std::uint8_t num_bits) const noexcept {
  check_compress_args(out, num_bits);
  kernels_->pack[kStrict][num_bits](values.data(), out.data(), initial.value_or(kNoInitial));
  return packed_block_len(num_bits);
}

std::optional<std::size_t> BitPacker4x::decompress(std::span<const std::uint8_t> in,
                                                   BlockOut out,
                                                   std::uint8_t num_bits) const noexcept {
  // A refusal comes before the kernel runs, so out keeps its earlier contents.
  if (!decompress_args_ok(in, num_bits)) return std::nullopt;
  kernels_->unpack[kPlain][num_bits](in.data(), out.data(), 0);
  return packed_block_len(num_bits);
}

std::optional<std::size_t> BitPacker4x::decompress_sorted(std::uint32_t initial,
                                                          std::span<const std::uint8_t> in,
                                                          BlockOut out,
                                                          std::uint8_t num_bits) const noexcept {
  if (!decompress_args_ok(in, num_bits)) return std::nullopt;
  // Each value is rebuilt from the one before it, so a wrong initial value shifts the whole block
  // by the same amount.
  kernels_->unpack[kSorted][num_bits](in.data(), out.data(), initial);
  return packed_block_len(num_bits);
}

std::optional<std::size_t> BitPacker4x::decompress_strictly_sorted(
    std::optional<std::uint32_t> initial, std::span<const std::uint8_t> in, BlockOut out,
    std::uint8_t num_bits) const noexcept {
  if (!decompress_args_ok(in, num_bits)) return std::nullopt;
  // Passes the same substitute for a missing initial value as compression does; the two must agree
  // for the first value to come back.
  kernels_->unpack[kStrict][num_bits](in.data(), out.data(), initial.value_or(kNoInitial));
  return packed_block_len(num_bits);
}

}  // namespace sorbix::bitpacker
