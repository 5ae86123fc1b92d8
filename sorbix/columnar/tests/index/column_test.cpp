// Columns: value-range searches over windows of rows against a model for
// every cardinality, the count check of make_column, and the
// first-value-or-default adapter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "columnar_test_util.h"
#include "sorbix/columnar/column.h"
#include "sorbix/columnar/u64_codec.h"

namespace sorbix::columnar {
namespace {

// A model column: per row its values.
using ModelRows = std::vector<std::vector<std::int64_t>>;

// Turns a model into a column by serializing and reopening both index and values. The present rows
// and the start offsets are always collected, but only the set that matches the cardinality is
// written. The model must fit it: exactly one value a row for Full, at most one for Optional.
Column<std::int64_t> build(const ModelRows& rows, Cardinality cardinality) {
  std::vector<std::uint64_t> codes;
  std::vector<RowId> present;
  std::vector<std::uint32_t> starts = {0};
  for (RowId r = 0; r < rows.size(); ++r) {
    // Values are stored as u64 codes, row after row, so a value's position in this vector is its
    // value row.
    for (std::int64_t v : rows[r]) codes.push_back(i64_to_u64(v));
    if (!rows[r].empty()) present.push_back(r);
    starts.push_back(static_cast<std::uint32_t>(codes.size()));
  }
  // The vectors behind the iterables must stay alive until the index is serialized.
  io::VecWriter index_bytes;
  const SpanIterable<RowId> present_it(present);
  const SpanIterable<std::uint32_t> starts_it(starts);
  const ColumnIndexSource source =
      cardinality == Cardinality::Full       ? ColumnIndexSource::full()
      : cardinality == Cardinality::Optional ? ColumnIndexSource::optional(static_cast<std::uint32_t>(rows.size()), present_it)
                                             : ColumnIndexSource::multivalued(starts_it);
  EXPECT_TRUE(serialize_column_index(source, index_bytes));
  auto index = open_column_index(OwnedBytes::copy_from(index_bytes.data()));
  auto values = load_u64_based_column_values<std::int64_t>(
      OwnedBytes::copy_from(testing::encode_values(codes, kColumnValuesCodecs)));
  EXPECT_TRUE(index && values);
  auto column = make_column(std::move(*index), std::move(*values));
  EXPECT_TRUE(column);
  return std::move(*column);
}

TEST(Column, RowsForValueRangeAgainstModel) {
  std::mt19937_64 rng(21);
  for (Cardinality card : {Cardinality::Full, Cardinality::Optional, Cardinality::Multivalued}) {
    for (std::size_t n : {1u, 100u, 5000u, 70'000u}) {
      ModelRows rows(n);
      for (auto& row : rows) {
        const std::size_t k = card == Cardinality::Full ? 1
                              : card == Cardinality::Optional ? rng() % 2
                                                              : rng() % 4;
        // Values run from -100 to 99. The search bounds below start between -110 and 109, so some
        // queries miss every value.
        for (std::size_t i = 0; i < k; ++i) row.push_back(static_cast<std::int64_t>(rng() % 200) - 100);
      }
      const Column<std::int64_t> column = build(rows, card);
      ASSERT_EQ(column.num_rows(), n);
      ASSERT_EQ(column.cardinality(), card);
      std::vector<RowId> got;
      for (int q = 0; q < 40; ++q) {
        std::int64_t lo = static_cast<std::int64_t>(rng() % 220) - 110;
        std::int64_t hi = lo + static_cast<std::int64_t>(rng() % 60);
        RowId a = static_cast<RowId>(rng() % (n + 1));
        RowId b = static_cast<RowId>(rng() % (n + 1));
        if (a > b) std::swap(a, b);
        column.rows_for_value_range(lo, hi, a, b, got);
        std::vector<RowId> want;
        for (RowId r = a; r < b; ++r) {
          // One matching value is enough, and a row with several matches is still wanted only
          // once.
          if (std::any_of(rows[r].begin(), rows[r].end(), [&](std::int64_t v) { return lo <= v && v <= hi; })) {
            want.push_back(r);
          }
        }
        ASSERT_EQ(got, want) << static_cast<int>(card) << " n " << n << " [" << a << ", " << b << ")";
      }
      // Windows fetched back to back give the whole answer once.
      std::vector<RowId> all;
      // Window edges at multiples of 777 mostly fall between block boundaries. For 70,000 rows
      // that makes 91 windows, the last one cut short. A row lost or repeated at an edge would
      // make the joined list differ from the single search.
      for (RowId a = 0; a < n; a += 777) {
        column.rows_for_value_range(-10, 10, a, std::min<RowId>(a + 777, static_cast<RowId>(n)), got);
        all.insert(all.end(), got.begin(), got.end());
      }
      column.rows_for_value_range(-10, 10, 0, static_cast<RowId>(n), got);
      ASSERT_EQ(all, got);
    }
  }
}

// Two values are tried against three indexes, without moving them so that they can be used again.
// One present row expects one value and starts 0, 3 expect three, so both are refused. A full
// index holds no count to contradict and is accepted.
TEST(Column, ValueCountMustMatchIndex) {
  const std::vector<std::uint64_t> two = {1, 2};
  auto values = load_u64_based_column_values<std::uint64_t>(
      OwnedBytes::copy_from(testing::encode_values(two, kColumnValuesCodecs)));
  ASSERT_TRUE(values);
  io::VecWriter w;
  const std::vector<RowId> present = {4};
  ASSERT_TRUE(serialize_column_index(ColumnIndexSource::optional(10, SpanIterable<RowId>(present)), w));
  auto index = open_column_index(OwnedBytes::copy_from(w.data()));
  ASSERT_TRUE(index);
  EXPECT_FALSE(make_column(*index, *values));
  io::VecWriter m;
  const std::vector<std::uint32_t> starts = {0, 3};
  ASSERT_TRUE(serialize_column_index(ColumnIndexSource::multivalued(SpanIterable<std::uint32_t>(starts)), m));
  auto multi = open_column_index(OwnedBytes::copy_from(m.data()));
  ASSERT_TRUE(multi);
  EXPECT_FALSE(make_column(*multi, *values));
  EXPECT_TRUE(make_column(ColumnIndex::full(), *values));
}

TEST(FirstValueOrDefault, OptionalColumn) {
  const Column<std::int64_t> column = build({{7}, {}, {9}}, Cardinality::Optional);
  const FirstValueOrDefaultColumn<std::int64_t> first(column, 0);
  EXPECT_EQ(first.num_vals(), 3u);
  EXPECT_EQ(first.get_val(0), 7);
  EXPECT_EQ(first.get_val(1), 0);
  EXPECT_EQ(first.get_val(2), 9);
  std::vector<std::int64_t> walked;
  for (std::int64_t v : first.iter()) walked.push_back(v);
  EXPECT_EQ(walked, (std::vector<std::int64_t>{7, 0, 9}));
  std::vector<RowId> rows;
  // The search sees the default as if it were stored, so asking for 0 finds row 1, which has no
  // value.
  first.get_row_ids_for_value_range(0, 0, 0, 3, rows);
  EXPECT_EQ(rows, std::vector<RowId>{1});
  // The bounds cover stored values only and leave out the default. Here get_val can return 0
  // although the minimum is 7, so these bounds must not be used to rule out rows that show the
  // default.
  EXPECT_EQ(first.min_value(), 7);
  EXPECT_EQ(first.max_value(), 9);
  std::vector<std::optional<std::int64_t>> opt(2);
  const std::vector<RowId> which = {1, 2};
  first.get_vals_opt(which, opt);
  // Row 1 gives the default and not nullopt, because through the adapter every row has a value.
  EXPECT_EQ(opt[0], 0);
  EXPECT_EQ(opt[1], 9);
}

TEST(FirstValueOrDefault, MultivaluedTakesFirstNotSmallest) {
  const Column<std::int64_t> column = build({{5, 3}, {}, {1}}, Cardinality::Multivalued);
  const FirstValueOrDefaultColumn<std::int64_t> first(column, -1);
  // Row 0 stores 5 before 3, and the adapter takes the value at the start of the row's range
  // without comparing.
  EXPECT_EQ(first.get_val(0), 5);
  EXPECT_EQ(first.get_val(1), -1);
  EXPECT_EQ(first.get_val(2), 1);
  std::vector<std::int64_t> out(3);
  first.get_range(0, out);
  EXPECT_EQ(out, (std::vector<std::int64_t>{5, -1, 1}));
  std::vector<std::int64_t> row_values;
  column.values_for_row(0, row_values);
  EXPECT_EQ(row_values, (std::vector<std::int64_t>{5, 3}));
  // The column itself still reports the missing value; only the adapter replaces it with -1.
  EXPECT_EQ(column.first(1), std::nullopt);
}

}  // namespace
}  // namespace sorbix::columnar
