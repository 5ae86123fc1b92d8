#pragma once
// The value types shared by every part of the columnar file: rows, the
// cardinality of a column, its numerical type and its column type. The codes
// are stored bytes (the column type is the last byte of a column key, the
// cardinality the first byte of a column index) and never change.

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorbix::columnar {

// A row of a columnar file: a document id inside its segment.
using RowId = std::uint32_t;

// An IPv6 address in network byte order (IPv4 addresses are stored mapped).
using Ipv6Addr = std::array<std::uint8_t, 16>;

// How many values a row of a column may hold. Ordered: Full < Optional <
// Multivalued.
enum class Cardinality : std::uint8_t { Full = 0, Optional = 1, Multivalued = 2 };

// "Full", "Optional", "Multivalued".
std::string_view cardinality_name(Cardinality cardinality) noexcept;

enum class NumericalType : std::uint8_t { I64 = 0, U64 = 1, F64 = 2 };

// "I64", "U64", "F64".
std::string_view numerical_type_name(NumericalType type) noexcept;

enum class ColumnType : std::uint8_t {
  I64 = 0,
  U64 = 1,
  F64 = 2,
  Bytes = 3,
  Str = 4,
  Bool = 5,
  IpAddr = 6,
  DateTime = 7,
};
inline constexpr std::uint8_t kNumColumnTypes = 8;

// "I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime".
std::string_view column_type_name(ColumnType type) noexcept;
// Nothing for codes from 8 up.
std::optional<ColumnType> column_type_from_code(std::uint8_t code) noexcept;
inline constexpr std::uint8_t column_type_code(ColumnType type) noexcept { return static_cast<std::uint8_t>(type); }

// The numerical types share their codes with the first three column types.
inline constexpr ColumnType to_column_type(NumericalType type) noexcept {
  return static_cast<ColumnType>(static_cast<std::uint8_t>(type));
}
inline constexpr std::optional<NumericalType> numerical_type_of(ColumnType type) noexcept {
  if (static_cast<std::uint8_t>(type) > 2) return std::nullopt;
  return static_cast<NumericalType>(static_cast<std::uint8_t>(type));
}

// A number as it was recorded: its type and its 64 bits.
class NumericalValue {
 public:
  constexpr NumericalValue() noexcept = default;
  static constexpr NumericalValue i64(std::int64_t v) noexcept {
    return NumericalValue(NumericalType::I64, static_cast<std::uint64_t>(v));
  }
  static constexpr NumericalValue u64(std::uint64_t v) noexcept { return NumericalValue(NumericalType::U64, v); }
  static constexpr NumericalValue f64(double v) noexcept {
    return NumericalValue(NumericalType::F64, std::bit_cast<std::uint64_t>(v));
  }
  // The value of a type code and its raw 64 bits (i64 two's complement, f64
  // IEEE 754 bits).
  static constexpr NumericalValue from_bits(NumericalType type, std::uint64_t bits) noexcept {
    return NumericalValue(type, bits);
  }

  constexpr NumericalType type() const noexcept { return type_; }
  constexpr std::uint64_t bits() const noexcept { return bits_; }
  constexpr std::int64_t as_i64() const noexcept { return static_cast<std::int64_t>(bits_); }
  constexpr std::uint64_t as_u64() const noexcept { return bits_; }
  constexpr double as_f64() const noexcept { return std::bit_cast<double>(bits_); }

  // The value converted to the nearest f64.
  constexpr double to_f64() const noexcept {
    switch (type_) {
      case NumericalType::I64: return static_cast<double>(as_i64());
      case NumericalType::U64: return static_cast<double>(as_u64());
      case NumericalType::F64: return as_f64();
    }
    return 0.0;
  }

  // "I64(-5)", "U64(3)", "F64(1.5)".
  std::string debug() const;

  friend constexpr bool operator==(const NumericalValue&, const NumericalValue&) = default;

 private:
  constexpr NumericalValue(NumericalType type, std::uint64_t bits) noexcept : type_(type), bits_(bits) {}
  NumericalType type_ = NumericalType::I64;
  std::uint64_t bits_ = 0;
};

}  // namespace sorbix::columnar
