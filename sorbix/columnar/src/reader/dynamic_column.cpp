/*
 * Presents the values of a type-erased column as another type without rewriting them.
 * coerce_numerical() checks the stored extremes where a sign could be lost and then wraps the
 * values in a CoercedColumnValues, whose Conv converts each value on access and maps range bounds
 * back, so that a search still runs on the source column in its own type. into_u64_values() wraps
 * bool, date and numerical columns as u64 in a similar way. The source's row index goes unchanged
 * into a wrapped column, so rows keep their values.
 */
#include "sorbix/columnar/reader/dynamic_column.h"

#include <cmath>
#include <limits>
#include <memory>

namespace sorbix::columnar {

namespace {

// A numerical column read as another numerical type. Conversions and the
// mapping of range bounds back to the source type are given by Conv.
template <class To, class From, class Conv>
class CoercedColumnValues final : public ColumnValues<To> {
 public:
  explicit CoercedColumnValues(SharedColumnValues<From> inner) : inner_(std::move(inner)) {}

  To get_val(RowId row) const override { return Conv::convert(inner_->get_val(row)); }
  // Bounds are translated, not values: the inner column searches in its own type and fills out
  // with its row ids. Bounds that no source value can meet must still clear out, as it may hold
  // rows of an earlier search.
  void get_row_ids_for_value_range(To lo, To hi, RowId start, RowId end, std::vector<RowId>& out) const override {
    const std::optional<std::pair<From, From>> bounds = Conv::bounds(lo, hi);
    if (!bounds) {
      out.clear();
      return;
    }
    inner_->get_row_ids_for_value_range(bounds->first, bounds->second, start, end, out);
  }
  // The extremes convert directly because each Conv keeps the order of the values it is used for;
  // negatives and values from 2^63 up, which would break it between I64 and U64, are refused by
  // coerce_numerical().
  To min_value() const override { return Conv::convert(inner_->min_value()); }
  To max_value() const override { return Conv::convert(inner_->max_value()); }
  std::uint32_t num_vals() const override { return inner_->num_vals(); }

 private:
  SharedColumnValues<From> inner_;
};

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// I64 values none of which is negative, as U64: the bits stay; a bound above
// the i64 range is cut to it.
struct I64ToU64 {
  static std::uint64_t convert(std::int64_t v) noexcept { return static_cast<std::uint64_t>(v); }
  static std::optional<std::pair<std::int64_t, std::int64_t>> bounds(std::uint64_t lo, std::uint64_t hi) noexcept {
    // Bounds 5 and 2^64 - 1 become 5 and 2^63 - 1; a lower bound beyond 2^63 - 1 is above every
    // i64, so nothing matches.
    if (lo > hi || lo > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
    return std::pair{static_cast<std::int64_t>(lo), static_cast<std::int64_t>(std::min<std::uint64_t>(hi, kI64Max))};
  }
};

// U64 values all below 2^63, as I64: a negative bound is cut to 0.
struct U64ToI64 {
  static std::int64_t convert(std::uint64_t v) noexcept { return static_cast<std::int64_t>(v); }
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> bounds(std::int64_t lo, std::int64_t hi) noexcept {
    // -5 .. 10 becomes 0 .. 10, while -3 .. -1 lies below every u64.
    if (lo > hi || hi < 0) return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(std::max<std::int64_t>(lo, 0)), static_cast<std::uint64_t>(hi)};
  }
};

// The integers v with lo <= v <= hi for real bounds: ceil(lo) .. floor(hi),
// saturated to the integer type; nothing when no integer lies inside (NaN
// bounds hold nothing).
template <class Int>
std::optional<std::pair<Int, Int>> integer_bounds(double lo, double hi) noexcept {
  if (std::isnan(lo) || std::isnan(hi)) return std::nullopt;
  // Bounds 1.2 and 3.7 give 2 and 3; 1.2 and 1.8 give 2 and 1, which hold no integer.
  const double l = std::ceil(lo);
  const double h = std::floor(hi);
  if (l > h) return std::nullopt;
  constexpr double kTop = static_cast<double>(std::numeric_limits<Int>::max());  // 2^63 or 2^64
  constexpr double kBottom = static_cast<double>(std::numeric_limits<Int>::min());
  if (l >= kTop || h < kBottom) {
    // Only the extreme integer can still match when its f64 is the bound.
    if (l > kTop || h < kBottom) return std::nullopt;
  }
  // Saturation comes before the cast, as casting a double outside the integer's range is
  // undefined. The f64 of the largest i64 rounds up to 2^63, so a bound equal to kTop has to
  // become the maximum instead of being cast.
  const Int a = l <= kBottom ? std::numeric_limits<Int>::min()
                             : (l >= kTop ? std::numeric_limits<Int>::max() : static_cast<Int>(l));
  const Int b = h >= kTop ? std::numeric_limits<Int>::max()
                          : (h <= kBottom ? std::numeric_limits<Int>::min() : static_cast<Int>(h));
  if (a > b) return std::nullopt;
  return std::pair{a, b};
}

struct I64ToF64 {
  static double convert(std::int64_t v) noexcept { return static_cast<double>(v); }
  static std::optional<std::pair<std::int64_t, std::int64_t>> bounds(double lo, double hi) noexcept {
    return integer_bounds<std::int64_t>(lo, hi);
  }
};
struct U64ToF64 {
  static double convert(std::uint64_t v) noexcept { return static_cast<double>(v); }
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> bounds(double lo, double hi) noexcept {
    return integer_bounds<std::uint64_t>(lo, hi);
  }
};

template <class To, class Conv, class From>
DynamicColumn coerced(const Column<From>& column) {
  return DynamicColumn(Column<To>{column.index, std::make_shared<const CoercedColumnValues<To, From, Conv>>(column.values)});
}

template <class T>
Column<std::uint64_t> as_u64(const Column<T>& column) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return column;
  } else {
    return Column<std::uint64_t>{column.index, std::make_shared<const MappedColumnValues<std::uint64_t, T>>(column.values)};
  }
}

}  // namespace

ColumnType DynamicColumn::column_type() const noexcept {
  // Indexed by the variant's active alternative, so the entries must stand in the order of the
  // variant's types.
  static constexpr ColumnType kTypes[] = {ColumnType::Bool,   ColumnType::I64,      ColumnType::U64,
                                          ColumnType::F64,    ColumnType::IpAddr,   ColumnType::DateTime,
                                          ColumnType::Bytes,  ColumnType::Str};
  return kTypes[v_.index()];
}

std::optional<Column<std::uint64_t>> DynamicColumn::into_u64_values() const {
  return std::visit(
      [](const auto& c) -> std::optional<Column<std::uint64_t>> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Column<bool>> || std::is_same_v<C, Column<std::int64_t>> ||
                      std::is_same_v<C, Column<std::uint64_t>> || std::is_same_v<C, Column<double>> ||
                      std::is_same_v<C, Column<DateTime>>) {
          return as_u64(c);
        } else {
          return std::nullopt;
        }
      },
      v_);
}

std::optional<DynamicColumn> DynamicColumn::coerce_numerical(NumericalType target) const {
  if (const auto* c = as<std::int64_t>()) {
    switch (target) {
      case NumericalType::I64: return *this;
      case NumericalType::U64:
        // The emptiness test comes first so that min_value() is not consulted for a column without
        // values. One negative value refuses the whole column, as its bits would read as a huge
        // u64.
        if (c->values->num_vals() > 0 && c->values->min_value() < 0) return std::nullopt;
        return coerced<std::uint64_t, I64ToU64>(*c);
      case NumericalType::F64: return coerced<double, I64ToF64>(*c);
    }
  }
  if (const auto* c = as<std::uint64_t>()) {
    switch (target) {
      case NumericalType::U64: return *this;
      case NumericalType::I64:
        // 2^63 is the first u64 that i64 cannot hold; it would turn into the smallest i64.
        if (c->values->num_vals() > 0 && c->values->max_value() >= (std::uint64_t{1} << 63)) return std::nullopt;
        return coerced<std::int64_t, U64ToI64>(*c);
      case NumericalType::F64: return coerced<double, U64ToF64>(*c);
    }
  }
  // F64 columns are not narrowed to integers, and the remaining types, bool and date included, are
  // not coerced at all.
  if (as<double>() != nullptr && target == NumericalType::F64) return *this;
  return std::nullopt;
}

std::optional<Column<Ipv6Addr>> column_from_dynamic(DynamicColumn column) {
  if (auto* ip = std::get_if<Column<Ipv6Addr>>(&column.variant())) return std::move(*ip);
  return std::nullopt;
}

}  // namespace sorbix::columnar
