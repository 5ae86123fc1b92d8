/*
 * Reads elements back from a packed bit stream, singly or as a filter over a range of rows. The
 * constructor fixes the width and mask that every read uses. The inline get() serves elements with
 * eight readable bytes and passes those near the end to get_slow(). The range filter compares
 * 64-bit values one by one for widths above 32; for narrower ones it first decodes the rows into
 * the output vector, then replaces them there with the matching ids.
 */
#include "sorbix/bitpacker/bitpacker.h"

#include <algorithm>
#include <array>
#include <utility>

#include "block_kernels.h"
#include "contract.h"
#include "filter_vec.h"

namespace sorbix::bitpacker {
namespace {

// Width 64 is its own case because shifting a 64-bit value by 64 is undefined. Width 5 gives 32 -
// 1 = 31.
constexpr std::uint64_t mask_for(std::uint32_t num_bits) noexcept {
  return num_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << num_bits) - 1;
}

// Decodes 32 elements of width B from 4 * B bytes that start on a byte
// boundary (the stream layout read as u32 words). Reads exactly those bytes.
template <unsigned B>
struct Unpack32 {
  static void run(const std::uint8_t* in, std::uint32_t* out) noexcept {
    if constexpr (B == 0) {
      std::fill_n(out, 32, 0u);
    } else {
      // The extra zero word lets the last element read a word pair without passing the input: at B
      // = 32, i = 31 the pair is words 31 and 32.
      std::uint32_t words[B + 1];
      for (unsigned w = 0; w < B; ++w) words[w] = detail::load_u32_le(in + 4 * w);
      words[B] = 0;
      constexpr std::uint32_t mask = detail::low_mask(B);
      for (unsigned i = 0; i < 32; ++i) {
        const unsigned bit = i * B;
        // Two adjacent words hold any element, even one that straddles them: for B = 5, i = 6
        // starts at bit 30 and takes two bits from word 0 and three from word 1.
        const std::uint64_t two =
            words[bit / 32] | (std::uint64_t{words[bit / 32 + 1]} << 32);
        out[i] = static_cast<std::uint32_t>(two >> (bit % 32)) & mask;
      }
    }
  }
};

using Unpack32Fn = void (*)(const std::uint8_t*, std::uint32_t*) noexcept;

template <std::size_t... B>
constexpr std::array<Unpack32Fn, 33> unpack32_table(std::index_sequence<B...>) noexcept {
  return {&Unpack32<B>::run...};
}

// Indexed by width, 0 to 32.
constexpr auto kUnpack32 = unpack32_table(std::make_index_sequence<33>{});

}  // namespace

BitUnpacker::BitUnpacker(std::uint8_t num_bits) noexcept
    : mask_(mask_for(num_bits)), num_bits_(num_bits) {
  if (!is_valid_num_bits(num_bits)) {
    detail::contract_failure("assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  }
}

std::optional<BitUnpacker> BitUnpacker::create(std::uint8_t num_bits) noexcept {
  if (!is_valid_num_bits(num_bits)) return std::nullopt;
  return BitUnpacker(num_bits);
}

std::uint64_t BitUnpacker::get_slow(std::uint64_t byte, unsigned shift,
                                    std::span<const std::uint8_t> data) const noexcept {
  if (num_bits_ == 0 || byte >= data.size()) return 0;
  std::uint8_t buf[8] = {};
  // get() comes here only when fewer than eight bytes remain, so the copy fits buf, and its zeros
  // stand in for the missing bytes.
  std::memcpy(buf, data.data() + byte, data.size() - byte);
  std::uint64_t word;
  std::memcpy(&word, buf, 8);
  return (from_le(word) >> shift) & mask_;
}

void BitUnpacker::get_ids_for_value_range(std::uint64_t lo, std::uint64_t hi,
                                          std::uint32_t start, std::uint32_t end,
                                          std::span<const std::uint8_t> data,
                                          std::vector<std::uint32_t>& out) const {
  out.clear();
  // At width 0 num_elements() is UINT64_MAX, so end alone limits the rows.
  const std::uint64_t end_clamped = std::min<std::uint64_t>(end, num_elements(data));
  if (start >= end_clamped || lo > hi) return;
  const auto stop = static_cast<std::uint32_t>(end_clamped);

  if (num_bits_ > 32) {
    out.resize(stop - start);
    std::size_t kept = 0;
    for (std::uint32_t id = start; id < stop; ++id) {
      const std::uint64_t v = get(id, data);
      // Writes every id but advances only on a match, which avoids a branch on the data. kept
      // never exceeds id - start, so the write stays inside out.
      out[kept] = id;
      kept += (lo <= v && v <= hi) ? 1 : 0;
    }
    out.resize(kept);
    return;
  }

  // No element of 32 bits or fewer reaches 2^32.
  if (lo > UINT32_MAX) return;
  const auto hi32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(hi, UINT32_MAX));
  const std::uint32_t n = stop - start;
  out.resize(n);
  std::uint32_t* dst = out.data();

  std::uint32_t idx = start;
  // Elements at multiples of 8 start on a byte boundary for every width.
  while (idx < stop && idx % 8 != 0) {
    *dst++ = static_cast<std::uint32_t>(get(idx, data));
    ++idx;
  }
  const Unpack32Fn unpack = kUnpack32[num_bits_];
  while (stop - idx >= 32) {
    // idx is a multiple of 8 here, so the division is exact: idx 8 at width 5 is bit 40, byte 5. A
    // step of 32 elements is 4 * width whole bytes, which keeps the next one aligned.
    const std::uint64_t byte = (std::uint64_t{idx} * num_bits_) / 8;
    unpack(data.data() + byte, dst);
    dst += 32;
    idx += 32;
  }
  while (idx < stop) {
    *dst++ = static_cast<std::uint32_t>(get(idx, data));
    ++idx;
  }
  // At this point out[i] is the value of row start + i, which is why the filter needs start to
  // turn positions into ids.
  filter_vec::filter_in_place(static_cast<std::uint32_t>(lo), hi32, start, out);
}

}  // namespace sorbix::bitpacker
