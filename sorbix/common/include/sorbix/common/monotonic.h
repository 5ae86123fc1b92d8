#pragma once
// Order-preserving maps of signed integers and doubles onto u64: a < b as
// values exactly when map(a) < map(b) as unsigned numbers. Term keys store
// these codes big-endian and fast-field columns store them as plain u64, so
// both order and range-compare on the unsigned codes alone.
//
// i64: the two's-complement bits with the sign bit flipped (i64 min -> 0,
// -1 -> 2^63 - 1, 0 -> 2^63).
// f64: with the sign bit clear the bits with the top bit set, else all bits
// inverted. Negative numbers sort below -0.0, -0.0 just below +0.0, positive
// numbers above, and NaNs with the sign bit clear above +infinity (the IEEE
// total order).

#include <bit>
#include <cstdint>

namespace sorbix {

inline constexpr std::uint64_t kSignBit64 = std::uint64_t{1} << 63;

constexpr std::uint64_t i64_to_u64(std::int64_t v) noexcept {
  return static_cast<std::uint64_t>(v) ^ kSignBit64;
}
constexpr std::int64_t u64_to_i64(std::uint64_t v) noexcept {
  return static_cast<std::int64_t>(v ^ kSignBit64);
}
constexpr std::uint64_t f64_to_u64(double v) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & kSignBit64) ? ~bits : bits ^ kSignBit64;
}
constexpr double u64_to_f64(std::uint64_t v) noexcept {
  return std::bit_cast<double>((v & kSignBit64) ? v ^ kSignBit64 : ~v);
}

}  // namespace sorbix
