#pragma once

// Kernel tables of the 128-integer block packer: one routine per bit width
// (0..32) and delta mode, so every shift and mask is a constant.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace sorbix::bitpacker::detail {

enum DeltaMode : unsigned { kPlain = 0, kSorted = 1, kStrict = 2 };
inline constexpr unsigned kNumModes = 3;
inline constexpr unsigned kNumWidths = 33;

// `initial` is y[-1] of the delta modes and ignored in plain mode.
using PackFn = void (*)(const std::uint32_t* in, std::uint8_t* out, std::uint32_t initial);
using UnpackFn = void (*)(const std::uint8_t* in, std::uint32_t* out, std::uint32_t initial);
// OR of the stored integers of a mode.
using OrFn = std::uint32_t (*)(const std::uint32_t* in, std::uint32_t initial);

struct Kernels {
  const char* name;
  std::array<std::array<PackFn, kNumWidths>, kNumModes> pack;
  std::array<std::array<UnpackFn, kNumWidths>, kNumModes> unpack;
  std::array<OrFn, kNumModes> or_stored;
};

const Kernels& scalar_kernels() noexcept;
// nullptr when the SSE2 kernels are not built for this target.
const Kernels* sse2_kernels() noexcept;

inline std::uint32_t load_u32_le(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline void store_u32_le(std::uint8_t* p, std::uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

constexpr std::uint32_t low_mask(unsigned bits) noexcept {
  return bits >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << bits) - 1;
}

// Builds a table indexed by width from a template taking the width.
template <template <unsigned> class Fn, class Ptr, std::size_t... B>
constexpr std::array<Ptr, kNumWidths> width_table(std::index_sequence<B...>) noexcept {
  return {&Fn<B>::run...};
}

// The kernel table of one implementation: Ops<Mode> provides the per-width
// templates Pack<B>::run and Unpack<B>::run and the function or_stored.
template <template <unsigned> class Ops>
constexpr Kernels make_kernels(const char* name) noexcept {
  constexpr auto widths = std::make_index_sequence<kNumWidths>{};
  return Kernels{
      name,
      {width_table<Ops<kPlain>::template Pack, PackFn>(widths),
       width_table<Ops<kSorted>::template Pack, PackFn>(widths),
       width_table<Ops<kStrict>::template Pack, PackFn>(widths)},
      {width_table<Ops<kPlain>::template Unpack, UnpackFn>(widths),
       width_table<Ops<kSorted>::template Unpack, UnpackFn>(widths),
       width_table<Ops<kStrict>::template Unpack, UnpackFn>(widths)},
      {&Ops<kPlain>::or_stored, &Ops<kSorted>::or_stored, &Ops<kStrict>::or_stored},
  };
}

}  // namespace sorbix::bitpacker::detail
