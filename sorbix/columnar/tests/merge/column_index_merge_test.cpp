/*
 * Checks what merge_column_index makes of several inputs' column indexes under a row mapping.
 * Small indexes are built by serializing a source and opening the resulting bytes, then passed to
 * the merge together with a mapping. The cases look at the cardinality the merge picks and walk
 * the merged row ids or start offsets. Stacked mappings take one row count per input, while
 * shuffled ones list the surviving rows in output order as segment and row.
 */
#include "sorbix/columnar/merge/column_index_merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "merge_test_util.h"

namespace sorbix::columnar {
namespace {

using namespace testing;

ColumnIndex open_index(const ColumnIndexSource& source) {
  io::VecWriter out;
  EXPECT_TRUE(serialize_column_index(source, out));
  return *open_column_index(OwnedBytes::copy_from(out.data()));
}
// `it` and `rows` are only needed until open_index returns, because the result is opened from
// serialized bytes.
ColumnIndex optional_index(std::uint32_t num_rows, std::vector<RowId> rows) {
  const SpanIterable<RowId> it(rows);
  return open_index(ColumnIndexSource::optional(num_rows, it));
}
// There is one more offset than rows: row r owns the values from offsets[r] up to offsets[r + 1],
// so {0, 2, 5} is two rows with 2 and 3 values.
ColumnIndex multivalued_index(std::vector<std::uint32_t> offsets) {
  const SpanIterable<std::uint32_t> it(offsets);
  return open_index(ColumnIndexSource::multivalued(it));
}

template <class T>
std::vector<T> walk(const Iterable<T>& it) {
  std::vector<T> out;
  it.for_each([&](T v) { out.push_back(v); });
  return out;
}

TEST(ColumnIndexMerge, EdgeTable) {
  {
    // The full input fills rows 0 to 2. The optional rows 1 and 3 move up by those 3 rows to 4 and
    // 6.
    const std::vector<ColumnIndex> in = {ColumnIndex::full(), optional_index(4, {1, 3})};
    const auto mapping = MergeRowMapping::stacked(std::vector<std::uint32_t>{3, 4});
    auto m = merge_column_index(in, mapping);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->cardinality(), Cardinality::Optional);
    const auto& o = std::get<ColumnIndexSource::Optional>(m->source().source);
    EXPECT_EQ(o.num_rows, 7u);
    EXPECT_EQ(walk(*o.non_null_row_ids), (std::vector<RowId>{0, 1, 2, 4, 6}));
  }
  {
    // Each row of the full input adds one value, so the offsets go on from 5 to 6 and 7.
    const std::vector<ColumnIndex> in = {multivalued_index({0, 2, 5}), ColumnIndex::full()};
    const auto mapping = MergeRowMapping::stacked(std::vector<std::uint32_t>{2, 2});
    auto m = merge_column_index(in, mapping);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->cardinality(), Cardinality::Multivalued);
    const auto& mv = std::get<ColumnIndexSource::Multivalued>(m->source().source);
    EXPECT_EQ(walk(*mv.start_offsets), (std::vector<std::uint32_t>{0, 2, 5, 6, 7}));
  }
  {
    // Empty and optional inputs keep their boundary rows in stacked offsets.
    const std::vector<ColumnIndex> in = {ColumnIndex::empty(2), optional_index(3, {0, 2}), multivalued_index({0, 3})};
    // Seven offsets for six rows: two empty rows repeat 0, the optional rows hold 1, 0 and 1
    // values (1, 1, 2), and the last row adds 3 to reach 5.
    const auto mapping = MergeRowMapping::stacked(std::vector<std::uint32_t>{2, 3, 1});
    auto m = merge_column_index(in, mapping);
    ASSERT_TRUE(m);
    const auto& mv = std::get<ColumnIndexSource::Multivalued>(m->source().source);
    EXPECT_EQ(walk(*mv.start_offsets), (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 2, 5}));
  }
  {
    const std::vector<ColumnIndex> in = {ColumnIndex::empty(5), ColumnIndex::full()};
    const auto mapping = MergeRowMapping::stacked(std::vector<std::uint32_t>{5, 2});
    auto m = merge_column_index(in, mapping);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cardinality(), Cardinality::Optional);
    EXPECT_EQ(walk(*std::get<ColumnIndexSource::Optional>(m->source().source).non_null_row_ids),
              (std::vector<RowId>{5, 6}));
  }
  {
    // The only multi-valued row (1) is deleted: every alive row has one value.
    const std::vector<ColumnIndex> in = {multivalued_index({0, 1, 3, 4})};
    std::vector<std::optional<ReadOnlyBitSet>> alive;
    alive.emplace_back(alive_set(3, {true, false, true}));
    // Rows 0 and 2 hold one value each (1 - 0 and 4 - 3), so the output is full although the input
    // is multivalued.
    const auto mapping = MergeRowMapping::shuffled({{0, 2}, {0, 0}}, std::move(alive));
    auto m = merge_column_index(in, mapping);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cardinality(), Cardinality::Full);
  }
  {
    // Rows with 2, 0 and 1 values, shuffled.
    const std::vector<ColumnIndex> in = {multivalued_index({0, 1, 3, 3})};
    std::vector<std::optional<ReadOnlyBitSet>> alive(1);
    // The single alive entry is nullopt, meaning no deletions. Output order 1, 2, 0 takes value
    // counts 2, 0, 1, which add up to offsets 0, 2, 2, 3.
    const auto mapping = MergeRowMapping::shuffled({{0, 1}, {0, 2}, {0, 0}}, std::move(alive));
    auto m = merge_column_index(in, mapping);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->cardinality(), Cardinality::Multivalued);
    EXPECT_EQ(walk(*std::get<ColumnIndexSource::Multivalued>(m->source().source).start_offsets),
              (std::vector<std::uint32_t>{0, 2, 2, 3}));
  }
  {
    // A segment whose rows are all deleted does not make the column optional.
    const std::vector<ColumnIndex> in = {ColumnIndex::full(), ColumnIndex::empty(2)};
    std::vector<std::optional<ReadOnlyBitSet>> alive;
    alive.emplace_back();
    alive.emplace_back(alive_set(2, {false, false}));
    const auto mapping = MergeRowMapping::shuffled({{0, 0}}, std::move(alive));
    auto m = merge_column_index(in, mapping);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cardinality(), Cardinality::Full);
  }
}

}  // namespace
}  // namespace sorbix::columnar
