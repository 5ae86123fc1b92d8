// The monotonic maps: fixed constants, order over special values, and the
// typed views of one reader.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <vector>

#include "sorbix/columnar/column_values.h"
#include "sorbix/columnar/monotonic_mapping.h"

namespace sorbix::columnar {
namespace {

// Integer codes are the value with its sign bit flipped, so -1 lands just below 0. Double codes
// set the sign bit of non-negative values and invert every bit of negative ones: -1.0 is
// 0xBFF0'0000'0000'0000 and becomes 0x400F'FFFF'FFFF'FFFF. Such constants catch a change of
// mapping that still round-trips and keeps order.
TEST(MonotonicMapping, FixedConstants) {
  using I = MonotonicMapping<std::int64_t>;
  using F = MonotonicMapping<double>;
  EXPECT_EQ(I::to_u64(-1), 0x7FFF'FFFF'FFFF'FFFFULL);
  EXPECT_EQ(I::to_u64(0), 0x8000'0000'0000'0000ULL);
  EXPECT_EQ(I::to_u64(std::numeric_limits<std::int64_t>::min()), 0u);
  EXPECT_EQ(F::to_u64(0.0), 0x8000'0000'0000'0000ULL);
  EXPECT_EQ(F::to_u64(-0.0), 0x7FFF'FFFF'FFFF'FFFFULL);
  EXPECT_EQ(F::to_u64(1.0), 0xBFF0'0000'0000'0000ULL);
  EXPECT_EQ(F::to_u64(-1.0), 0x400F'FFFF'FFFF'FFFFULL);
  // Compared as bits, because -0.0 == 0.0 would hide a lost sign.
  for (double v : {0.0, -0.0, 1.0, -1.0}) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(F::from_u64(F::to_u64(v))), std::bit_cast<std::uint64_t>(v));
  }
  // Decoding accepts codes that encoding does not produce: 2 still reads as true, and a code wider
  // than 32 bits keeps its low half, here 5.
  EXPECT_TRUE(MonotonicMapping<bool>::from_u64(2));
  EXPECT_FALSE(MonotonicMapping<bool>::from_u64(0));
  EXPECT_EQ(MonotonicMapping<std::uint32_t>::from_u64(0x1'0000'0005ULL), 5u);
  const DateTime d = DateTime::from_timestamp_nanos(-5);
  // A DateTime shares its code with the i64 of its nanoseconds, so instants before the epoch sort
  // below it.
  EXPECT_EQ(MonotonicMapping<DateTime>::to_u64(d), I::to_u64(-5));
  EXPECT_EQ(MonotonicMapping<DateTime>::from_u64(I::to_u64(-5)), d);
}

// The f64 codes follow the IEEE total order, which std::strong_order gives.
TEST(MonotonicMapping, F64CodesFollowTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The list runs in total order: NaN with the sign bit set comes first, plain NaN last, and -0.0
  // before 0.0.
  const std::vector<double> values = {
      -nan, -inf, -1e300, -1.0, -std::numeric_limits<double>::denorm_min(), -0.0, 0.0,
      std::numeric_limits<double>::denorm_min(), 1.0, 1e300, inf, nan};
  // Both directions of each pair are tried, so two distinct values sharing one code fail as well;
  // pairing a value with itself demands that neither side is less.
  for (double a : values) {
    for (double b : values) {
      const bool code_less = f64_to_u64(a) < f64_to_u64(b);
      EXPECT_EQ(code_less, std::strong_order(a, b) < 0) << a << " " << b;
    }
  }
}

TEST(MonotonicMapping, I64RoundTripAndOrder) {
  // Keep this list ascending: the order check compares neighbours only.
  const std::vector<std::int64_t> values = {std::numeric_limits<std::int64_t>::min(), -7, -1, 0, 1,
                                            std::numeric_limits<std::int64_t>::max()};
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(u64_to_i64(i64_to_u64(values[i])), values[i]);
    if (i > 0) {
      EXPECT_LT(i64_to_u64(values[i - 1]), i64_to_u64(values[i]));
    }
  }
}

TEST(MappedColumnValues, ViewsShareOneReader) {
  auto codes = std::make_shared<const VecColumn<std::uint64_t>>(
      std::vector<std::uint64_t>{i64_to_u64(-3), i64_to_u64(4), i64_to_u64(-9)});
  const MappedColumnValues<std::int64_t, std::uint64_t> signed_view(codes);
  EXPECT_EQ(signed_view.get_val(0), -3);
  EXPECT_EQ(signed_view.min_value(), -9);
  EXPECT_EQ(signed_view.max_value(), 4);
  // The same vector serves all three searches, so each must replace what the previous one left.
  // Row 2 holds -9 and falls outside [-5, 5].
  std::vector<std::uint32_t> rows;
  signed_view.get_row_ids_for_value_range(-5, 5, 0, 3, rows);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{0, 1}));

  // A u64 view of a bool column: codes above 1 cannot match, [1, 5] finds
  // the true rows.
  auto flags = std::make_shared<const VecColumn<bool>>(std::vector<bool>{true, false, true});
  const MappedColumnValues<std::uint64_t, bool> as_codes(flags);
  as_codes.get_row_ids_for_value_range(1, 5, 0, 3, rows);
  EXPECT_EQ(rows, (std::vector<std::uint32_t>{0, 2}));
  as_codes.get_row_ids_for_value_range(2, 5, 0, 3, rows);
  EXPECT_TRUE(rows.empty());
}

TEST(ColumnValues, DefaultsAndIterator) {
  const VecColumn<std::uint64_t> column(std::vector<std::uint64_t>{5, 3, 9, 3});
  EXPECT_EQ(column.min_value(), 3u);
  EXPECT_EQ(column.max_value(), 9u);
  std::vector<std::optional<std::uint64_t>> opt(2);
  // Results follow the order of the requested rows, not row order: opt[0] is row 2.
  const std::vector<std::uint32_t> rows = {2, 0};
  column.get_vals_opt(rows, opt);
  EXPECT_EQ(opt[0], 9u);
  EXPECT_EQ(opt[1], 5u);
  auto it = column.iter();
  EXPECT_EQ(it.size_hint(), 4u);
  // nth(1) skips 5 and returns 3, using up two of the four values.
  EXPECT_EQ(it.nth(1), 3u);
  EXPECT_EQ(it.advance_by(5), 3u);  // two steps left, three could not be taken
  EXPECT_EQ(it.next(), std::nullopt);
  std::vector<std::uint64_t> all;
  // A new iterator starts again at row 0, whatever the exhausted one did.
  for (std::uint64_t v : column.iter()) all.push_back(v);
  EXPECT_EQ(all, (std::vector<std::uint64_t>{5, 3, 9, 3}));
}

TEST(ColumnValuesDeathTest, BatchLengthMismatch) {
  const VecColumn<std::uint64_t> column(std::vector<std::uint64_t>{1, 2});
  const std::vector<std::uint32_t> rows = {0, 1};
  // One output slot for two rows here, and three slots below: too short and too long must both
  // abort. The parentheses are escaped because the expected message is a regular expression.
  std::vector<std::uint64_t> out(1);
  EXPECT_DEATH(column.get_vals(rows, out), "indexes.len\\(\\) == output.len\\(\\)");
  std::vector<std::optional<std::uint64_t>> opt(3);
  EXPECT_DEATH(column.get_vals_opt(rows, opt), "indexes.len\\(\\) == output.len\\(\\)");
}

}  // namespace
}  // namespace sorbix::columnar
