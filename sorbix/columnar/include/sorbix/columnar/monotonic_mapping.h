#pragma once
// How each u64-based column type is stored: a strictly increasing map onto
// u64, so that the stored order is the value order and value-range searches
// compare stored codes only. Bounds of a range search are mapped the same way,
// so for f64 columns -0.0 sorts just below +0.0 and NaNs with the sign bit
// clear sort above +infinity, exactly as the stored codes do.
//
//   u64       identity
//   i64       two's-complement bits with the sign bit flipped
//   DateTime  the i64 map of its nanoseconds
//   bool      false 0, true 1 (any stored code other than 0 reads as true)
//   f64       sorbix/common/monotonic.h
//   u32       zero extension / low 32 bits (multivalued start offsets)

#include <array>
#include <concepts>
#include <cstdint>

#include "sorbix/common/datetime.h"
#include "sorbix/common/monotonic.h"

namespace sorbix::columnar {

// An IPv6 address as 16 octets in network order; IP columns store these.
using Ipv6Addr = std::array<std::uint8_t, 16>;

template <class T>
struct MonotonicMapping;

template <>
struct MonotonicMapping<std::uint64_t> {
  static constexpr std::uint64_t kMaxCode = UINT64_MAX;
  static constexpr std::uint64_t to_u64(std::uint64_t v) noexcept { return v; }
  static constexpr std::uint64_t from_u64(std::uint64_t v) noexcept { return v; }
};
template <>
struct MonotonicMapping<std::int64_t> {
  static constexpr std::uint64_t kMaxCode = UINT64_MAX;
  static constexpr std::uint64_t to_u64(std::int64_t v) noexcept { return i64_to_u64(v); }
  static constexpr std::int64_t from_u64(std::uint64_t v) noexcept { return u64_to_i64(v); }
};
template <>
struct MonotonicMapping<double> {
  static constexpr std::uint64_t kMaxCode = UINT64_MAX;
  static constexpr std::uint64_t to_u64(double v) noexcept { return f64_to_u64(v); }
  static constexpr double from_u64(std::uint64_t v) noexcept { return u64_to_f64(v); }
};
template <>
struct MonotonicMapping<bool> {
  static constexpr std::uint64_t kMaxCode = 1;
  static constexpr std::uint64_t to_u64(bool v) noexcept { return v ? 1 : 0; }
  static constexpr bool from_u64(std::uint64_t v) noexcept { return v != 0; }
};
template <>
struct MonotonicMapping<DateTime> {
  static constexpr std::uint64_t kMaxCode = UINT64_MAX;
  static constexpr std::uint64_t to_u64(DateTime v) noexcept {
    return i64_to_u64(v.into_timestamp_nanos());
  }
  static constexpr DateTime from_u64(std::uint64_t v) noexcept {
    return DateTime::from_timestamp_nanos(u64_to_i64(v));
  }
};
template <>
struct MonotonicMapping<std::uint32_t> {
  static constexpr std::uint64_t kMaxCode = UINT32_MAX;
  static constexpr std::uint64_t to_u64(std::uint32_t v) noexcept { return v; }
  static constexpr std::uint32_t from_u64(std::uint64_t v) noexcept {
    return static_cast<std::uint32_t>(v);
  }
};

// The six types stored through the u64 codecs. kMaxCode is the largest code
// to_u64 gives (from_u64 folds larger codes onto the type's range).
template <class T>
concept U64Mapped = requires(T v, std::uint64_t u) {
  { MonotonicMapping<T>::to_u64(v) } -> std::same_as<std::uint64_t>;
  { MonotonicMapping<T>::from_u64(u) } -> std::same_as<T>;
  { MonotonicMapping<T>::kMaxCode } -> std::convertible_to<std::uint64_t>;
};

// a before b in the column's order: on the stored codes for mapped types, on
// the values themselves otherwise (IPv6 addresses compare bytewise, which is
// their numeric order).
template <class T>
constexpr bool value_less(const T& a, const T& b) noexcept {
  if constexpr (U64Mapped<T>) {
    return MonotonicMapping<T>::to_u64(a) < MonotonicMapping<T>::to_u64(b);
  } else {
    return a < b;
  }
}

// lo <= v <= hi in the column's order.
template <class T>
constexpr bool value_in_range(const T& lo, const T& hi, const T& v) noexcept {
  return !value_less(v, lo) && !value_less(hi, v);
}

}  // namespace sorbix::columnar
