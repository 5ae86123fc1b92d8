#pragma once
// DynamicColumn: an opened column of a type known only at run time, and the
// operations on it that the readers and the merge need: the view of any
// u64-based column as its stored u64 codes, the numeric coercion between
// I64, U64 and F64 columns, and taking the IP address column out.

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "sorbix/columnar/column.h"
#include "sorbix/columnar/column_type.h"
#include "sorbix/common/datetime.h"
#include "sorbix/sstable/dictionary.h"

namespace sorbix::columnar {

// A bytes or str column: its term dictionary and the term ordinal of each
// value (a term's ordinal is its rank in byte order).
struct TermColumn {
  sstable::VoidDictionary dictionary;
  Column<std::uint64_t> term_ords;
};
struct BytesColumn : TermColumn {};
struct StrColumn : TermColumn {};

class DynamicColumn {
 public:
  // Alternatives in this order: Bool, I64, U64, F64, IpAddr, DateTime,
  // Bytes, Str.
  using Variant = std::variant<Column<bool>, Column<std::int64_t>, Column<std::uint64_t>, Column<double>,
                               Column<Ipv6Addr>, Column<DateTime>, BytesColumn, StrColumn>;

  template <class C>
  explicit DynamicColumn(C column) : v_(std::move(column)) {}

  ColumnType column_type() const noexcept;
  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }

  template <class T>
  const Column<T>* as() const noexcept { return std::get_if<Column<T>>(&v_); }
  const BytesColumn* as_bytes() const noexcept { return std::get_if<BytesColumn>(&v_); }
  const StrColumn* as_str() const noexcept { return std::get_if<StrColumn>(&v_); }

  // The column read as its stored u64 codes (the monotonic maps of the
  // value types): U64, I64, F64, Bool and DateTime columns. Nothing for
  // IpAddr, Bytes and Str.
  std::optional<Column<std::uint64_t>> into_u64_values() const;

  // The numerical column converted to the target type: the same type is
  // unchanged; I64 to U64 when no value is negative; U64 to I64 when every
  // value is below 2^63; I64 and U64 to F64 always (the nearest f64). Any
  // other pair, a failed condition, or a column that is not numerical gives
  // nothing. Range searches on a coerced column find exactly the rows whose
  // converted value lies in the range.
  std::optional<DynamicColumn> coerce_numerical(NumericalType target) const;

 private:
  Variant v_;
};

// The IPv6 address column of an IpAddr dynamic column; nothing otherwise.
std::optional<Column<Ipv6Addr>> column_from_dynamic(DynamicColumn column);

}  // namespace sorbix::columnar
