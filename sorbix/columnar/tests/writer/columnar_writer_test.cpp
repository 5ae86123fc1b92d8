/*
 * Drives ColumnarWriter through its public recording calls and checks the columns, errors, memory
 * figure and row order that result. Columns are kept in separate maps per kind of value, so one
 * name can exist in several of them. Bad names and forbidden types come back as a failed Status,
 * while breaking the calling contract of record_column_type ends the process. The sort tests read
 * recorded values back as a row permutation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sorbix/columnar/writer/columnar_writer.h"

namespace sorbix::columnar {
namespace {

// Does no validation itself: names that are too long or contain a zero byte pass through here and
// are refused by the writer. It also builds the byte value for record_bytes.
ColumnName name(std::string_view s) { return as_column_name(s); }

TEST(ColumnarWriterTest, EmptyWriterMemUsage) {
  ColumnarWriter w;
  EXPECT_EQ(w.mem_usage(), 7u * 1'048'576u + 192u);
  // The same sum as a literal (7,340,032 + 192), which later tests use as their baseline.
  EXPECT_EQ(w.mem_usage(), 7'340'224u);
}

// The bool and the string land in different maps, and only the string column brings a dictionary.
// The memory figure grows by that dictionary's 32 bytes alone.
TEST(ColumnarWriterTest, OneNameSeveralTypes) {
  ColumnarWriter w;
  ASSERT_TRUE(w.record_bool(0, name("a"), true));
  ASSERT_TRUE(w.record_str(0, name("a"), "x"));
  EXPECT_EQ(w.bool_map().len(), 1u);
  EXPECT_EQ(w.str_map().len(), 1u);
  EXPECT_EQ(w.dictionaries().size(), 1u);
  // Each new dictionary adds its table's buckets.
  EXPECT_EQ(w.mem_usage(), 7'340'224u + 4u * 8u);
}

TEST(ColumnarWriterTest, BadNamesAreSchemaErrors) {
  ColumnarWriter w;
  // The explicit length is needed; without it the string would end at the zero byte and become the
  // valid name "a".
  const std::string with_nul("a\0b", 3);
  const std::string long_name(70'000, 'n');
  // 65,535 bytes is the longest name the writer accepts.
  const std::string longest(65'535, 'n');
  for (const std::string& bad : {with_nul, long_name}) {
    const ColumnName n = name(bad);
    const std::vector<Status> results = {
        w.record_numerical(0, n, NumericalValue::u64(1)),
        w.record_datetime(0, n, 5),
        w.record_bool(0, n, true),
        w.record_ip_addr(0, n, Ipv6Addr{}),
        w.record_bytes(0, n, name("v")),
        w.record_str(0, n, "v"),
        w.record_column_type(n, ColumnType::U64, false),
        w.check_numerical(n, NumericalValue::u64(1)),
    };
    for (const Status& s : results) {
      // Stops the test on an unexpected success, since the next line reads an error that would not
      // exist.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), SorbixErrorKind::SchemaError);
    }
  }
  // The figure is unchanged, so names are checked before any dictionary is set up.
  EXPECT_EQ(w.mem_usage(), 7'340'224u);  // nothing was created
  EXPECT_TRUE(w.record_str(0, name(longest), "v"));
}

TEST(ColumnarWriterTest, ForcedTypeMismatchIsADocumentError) {
  ColumnarWriter w;
  ASSERT_TRUE(w.record_column_type(name("n"), ColumnType::U64, false));
  EXPECT_TRUE(w.check_numerical(name("n"), NumericalValue::u64(3)));
  // A name with no column yet has no forced type, so the check accepts it.
  EXPECT_TRUE(w.check_numerical(name("other"), NumericalValue::i64(3)));
  const Status check = w.check_numerical(name("n"), NumericalValue::i64(-5));
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().kind(), SorbixErrorKind::SchemaError);
  EXPECT_EQ(*check.error().text(), "Input type forbidden. This column has been forced to type U64, received I64(-5)");
  // check_numerical predicts what record_numerical will do without recording, so both must fail
  // with the same text.
  const Status record = w.record_numerical(0, name("n"), NumericalValue::i64(-5));
  ASSERT_FALSE(record);
  EXPECT_EQ(*record.error().text(), *check.error().text());
  // Nothing was recorded: the column still has no row.
  EXPECT_EQ(w.numerical_map().get<NumericalColumnWriter>(name("n"))->column.has_last_row, 0u);
  // The refusal leaves the column usable: row 0 can still take a fitting value.
  EXPECT_TRUE(w.record_numerical(0, name("n"), NumericalValue::u64(5)));
}

TEST(ColumnarWriterTest, RecordColumnTypeForcesCompatibleColumns) {
  ColumnarWriter w;
  // An unsigned 7 also fits I64, so the column can still be forced to that type afterwards.
  ASSERT_TRUE(w.record_numerical(0, name("n"), NumericalValue::u64(7)));
  ASSERT_TRUE(w.record_column_type(name("n"), ColumnType::I64, false));
  const auto col = w.numerical_map().get<NumericalColumnWriter>(name("n"));
  EXPECT_EQ(col->compatible_numerical_types.forced_type(), NumericalType::I64);
  // No value was recorded under this name; declaring the type creates the column.
  ASSERT_TRUE(w.record_column_type(name("s"), ColumnType::Str, true));
  EXPECT_TRUE(w.str_map().get<TermColumnWriter>(name("s"))->sort_values_within_row);
  ASSERT_TRUE(w.record_column_type(name("d"), ColumnType::DateTime, false));
  EXPECT_EQ(w.datetime_map().len(), 1u);
}

// Each writer is built inside the statement so that it lives in the child process. In the first
// case, the recorded -1 has already ruled out U64, so forcing that type stops the program.
TEST(ColumnarWriterDeathTest, ContractBreaches) {
  EXPECT_DEATH(
      {
        ColumnarWriter w;
        (void)w.record_numerical(0, name("n"), NumericalValue::i64(-1));
        (void)w.record_column_type(name("n"), ColumnType::U64, false);
      },
      "is_type_accepted");
  EXPECT_DEATH(
      {
        ColumnarWriter w;
        (void)w.record_column_type(name("n"), ColumnType::U64, true);
      },
      "sort_values_within_row is only allowed for Bytes and Str columns");
}

// Row 3 counts by its 1 and not its 9, otherwise it would lead the descending order. Rows 0, 2 and
// 4 have no value: they come first ascending and last descending, in row order both times.
TEST(ColumnarWriterTest, SortOrder) {
  ColumnarWriter w;
  ASSERT_TRUE(w.record_numerical(1, name("n"), NumericalValue::u64(3)));
  ASSERT_TRUE(w.record_numerical(3, name("n"), NumericalValue::u64(1)));
  ASSERT_TRUE(w.record_numerical(3, name("n"), NumericalValue::u64(9)));
  EXPECT_EQ(w.sort_order(name("n"), 5, false), (std::vector<RowId>{0, 2, 4, 3, 1}));
  EXPECT_EQ(w.sort_order(name("n"), 5, true), (std::vector<RowId>{1, 3, 0, 2, 4}));
  EXPECT_TRUE(w.sort_order(name("missing"), 5, false).empty());
  // A string column gives no order, the same result as an unknown name.
  ASSERT_TRUE(w.record_str(0, name("s"), "x"));
  EXPECT_TRUE(w.sort_order(name("s"), 5, false).empty());
}

TEST(ColumnarWriterTest, SortOrderTotalOrderAndDates) {
  ColumnarWriter w;
  const double values[] = {-0.0, 0.0, -1.0, NAN, -NAN, INFINITY};
  // The row number is the index into values, so the expected order lists positions in that array.
  for (RowId r = 0; r < 6; ++r) ASSERT_TRUE(w.record_numerical(r, name("f"), NumericalValue::f64(values[r])));
  // -NaN, -1, -0.0, then +0.0, +inf, +NaN.
  EXPECT_EQ(w.sort_order(name("f"), 6, false), (std::vector<RowId>{4, 2, 0, 1, 5, 3}));
  ASSERT_TRUE(w.record_datetime(0, name("d"), 50));
  ASSERT_TRUE(w.record_datetime(1, name("d"), -50));
  // Row 2 has no date and falls between -50 and 50, as if it held 0.
  EXPECT_EQ(w.sort_order(name("d"), 3, false), (std::vector<RowId>{1, 2, 0}));
}

}  // namespace
}  // namespace sorbix::columnar
