// Column indexes: the byte example, the dense/sparse threshold, and full,
// optional and multivalued indexes against a naive model of present rows and
// start offsets, around block boundaries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "columnar_test_util.h"
#include "sorbix/columnar/column_index.h"

namespace sorbix::columnar {
namespace {

using testing::hex;

// Rows must be ascending. The size returned by the serializer is checked against the bytes really
// written.
std::vector<std::uint8_t> write_optional(const std::vector<RowId>& rows, std::uint32_t num_rows) {
  io::VecWriter out;
  const SpanIterable<RowId> iterable(rows);
  auto n = serialize_column_index(ColumnIndexSource::optional(num_rows, iterable), out);
  EXPECT_TRUE(n);
  EXPECT_EQ(*n, out.size());
  return out.take();
}

// Takes one more entry than there are rows: row r owns the value rows from starts[r] up to, not
// including, starts[r + 1].
std::vector<std::uint8_t> write_multivalued(const std::vector<std::uint32_t>& starts) {
  io::VecWriter out;
  const SpanIterable<std::uint32_t> iterable(starts);
  auto n = serialize_column_index(ColumnIndexSource::multivalued(iterable), out);
  EXPECT_TRUE(n);
  return out.take();
}

ColumnIndex open(const std::vector<std::uint8_t>& bytes) {
  auto index = open_column_index(OwnedBytes::copy_from(bytes));
  EXPECT_TRUE(index) << (index ? "" : index.error().message());
  return std::move(*index);
}

TEST(OptionalIndexBytes, WorkedExample) {
  const std::vector<std::uint8_t> bytes = write_optional({3, 70'000}, 100'000);
  // 01 is the optional code and 20 0D 86 the VInt 100,000 (32 + 13 * 128 + 6 * 16,384). Row 3 is
  // stored as 03 00, and 70,000 as its offset in block 1, 4,464 = 0x1170. Each block then has a
  // four-byte meta, block number low and present count minus one high, and 02 00 is the number of
  // metas.
  EXPECT_EQ(hex(bytes), "01 20 0D 86 03 00 70 11 00 00 00 00 01 00 00 00 02 00");
  const ColumnIndex index = open(bytes);
  EXPECT_EQ(index.value_row_range(3), (ValueRowRange{0, 1}));
  EXPECT_EQ(index.value_row_range(70'000), (ValueRowRange{1, 2}));
  EXPECT_TRUE(index.value_row_range(4).empty());
  EXPECT_EQ(index.as_optional()->num_non_null_rows(), 2u);
}

TEST(OptionalIndexBytes, NoPresentRow) {
  const std::vector<std::uint8_t> bytes = write_optional({}, 10);
  // 8A is the VInt 10. With no present row there is no payload and no meta, only a meta count of
  // zero.
  EXPECT_EQ(hex(bytes), "01 8A 00 00");
  const ColumnIndex index = open(bytes);
  // Rows 10 and 11 lie past the end and must read as absent, just like the rows inside.
  for (RowId r = 0; r < 12; ++r) {
    EXPECT_TRUE(index.value_row_range(r).empty());
    EXPECT_EQ(index.as_optional()->rank(r), 0u);
  }
}

TEST(OptionalIndexBytes, FullAndCodes) {
  io::VecWriter out;
  EXPECT_EQ(serialize_column_index(ColumnIndexSource::full(), out), 1u);
  // A full index stores no row count. Every row maps to the value row of the same number, so even
  // row 1,000,000 counts as present, and the index alone cannot bound a row.
  EXPECT_EQ(hex(out.data()), "00");
  const ColumnIndex full = open(out.data());
  EXPECT_EQ(full.value_row_range(7), (ValueRowRange{7, 8}));
  EXPECT_EQ(full.doc_range_to_value_rows(2, 5), (ValueRowRange{2, 5}));
  EXPECT_TRUE(full.has_value(1'000'000));
}

// Offsets must stay inside the block, so (count - 1) * stride has to be below kOptionalBlockRows.
// With 5,120 rows and stride 12 the last offset is 61,428.
std::vector<RowId> block_rows(std::uint32_t block, std::uint32_t count, std::uint32_t stride) {
  std::vector<RowId> rows;
  for (std::uint32_t i = 0; i < count; ++i) rows.push_back(block * kOptionalBlockRows + i * stride);
  return rows;
}

// A sparse block spends two bytes on each present row, a dense one a fixed 10,240 bytes. At 5,120
// rows the two sizes are equal and dense is chosen; at 5,119 sparse still takes 10,238.
TEST(OptionalIndexBytes, DenseThreshold) {
  struct Case {
    std::uint32_t count;
    std::size_t payload;
    bool dense;
  };
  for (const Case c : {Case{5119, 10'238, false}, Case{5120, 10'240, true}, Case{65'536, 10'240, true}}) {
    const std::vector<RowId> rows = block_rows(0, c.count, c.count == 65'536 ? 1 : 12);
    const std::vector<std::uint8_t> bytes = write_optional(rows, kOptionalBlockRows);
    // code, VInt 65,536 (3 bytes), payload, one meta, count
    EXPECT_EQ(bytes.size(), 1 + 3 + c.payload + 4 + 2) << c.count;
    // The meta sits just before the closing two-byte count, hence the 6.
    const std::uint32_t meta = load_u32_le(bytes.data() + bytes.size() - 6);
    // Storing the count minus one lets a full block of 65,536 rows fit in 16 bits. The low half is
    // block number 0, and the meta carries no separate dense flag.
    EXPECT_EQ(meta, (c.count - 1) << 16);
    const ColumnIndex index = open(bytes);
    ASSERT_EQ(index.as_optional()->block_metas()[0].dense, c.dense);
    // The i-th present row owns value row i, so the expected range needs no model. The step of 97
    // samples the block to keep the test quick.
    for (std::size_t i = 0; i < rows.size(); i += 97) {
      EXPECT_EQ(index.value_row_range(rows[i]), (ValueRowRange{static_cast<std::uint32_t>(i),
                                                               static_cast<std::uint32_t>(i + 1)}));
    }
  }
}

// ---- against a model ----

struct Model {
  // May exceed the last present row by more than one; the rows after it are absent but still part
  // of the index.
  std::uint32_t num_rows;
  std::vector<RowId> present;  // ascending
};

// Writes the model, reopens it and compares each lookup with a binary search over the present
// rows. The same ranks also predict select and the window mapping, so one model covers both
// directions.
void check_optional(const Model& m, std::mt19937_64& rng) {
  const ColumnIndex index = open(write_optional(m.present, m.num_rows));
  const OptionalIndex& opt = *index.as_optional();
  ASSERT_EQ(opt.num_rows(), m.num_rows);
  ASSERT_EQ(opt.num_non_null_rows(), m.present.size());
  const std::set<RowId> present(m.present.begin(), m.present.end());
  // Rank is the number of present rows strictly below r, which is also the value row of r when r
  // is present.
  auto model_rank = [&](RowId r) {
    return static_cast<std::uint32_t>(std::lower_bound(m.present.begin(), m.present.end(), r) - m.present.begin());
  };
  // Every row near a block boundary or a present row, plus random rows.
  std::set<RowId> probes = {0, m.num_rows, m.num_rows + 1};
  if (m.num_rows > 0) probes.insert(m.num_rows - 1);
  for (RowId b = 0; b <= m.num_rows / kOptionalBlockRows + 1; ++b) {
    // At block 0 the negative steps wrap round to the largest row ids. These serve as probes far
    // past the end, where nothing is present and rank is the full count.
    for (int d = -2; d <= 2; ++d) probes.insert(b * kOptionalBlockRows + static_cast<RowId>(d));
  }
  // The step grows with the model so that at most 300 present rows are taken: 5,123 rows give a
  // step of 18.
  for (std::size_t i = 0; i < m.present.size(); i += 1 + m.present.size() / 300) {
    for (int d = -1; d <= 1; ++d) probes.insert(m.present[i] + static_cast<RowId>(d));
  }
  // The modulus reaches two past the last row, so num_rows and num_rows + 1 can be drawn as well.
  for (int i = 0; i < 300; ++i) probes.insert(static_cast<RowId>(rng() % (m.num_rows + 2)));
  for (RowId r : probes) {
    const bool has = present.count(r) > 0;
    ASSERT_EQ(index.has_value(r), has) << r;
    ASSERT_EQ(opt.rank(r), r >= m.num_rows ? m.present.size() : model_rank(r)) << r;
    const ValueRowRange range = index.value_row_range(r);
    if (has) {
      ASSERT_EQ(range, (ValueRowRange{model_rank(r), model_rank(r) + 1})) << r;
    } else {
      ASSERT_TRUE(range.empty()) << r;
    }
  }
  // select: all value rows in one batch, and random ascending sub-batches.
  std::vector<std::uint32_t> ranks(m.present.size());
  // Value rows 0, 1, 2 and so on go in, and the same vector must come back holding the present
  // rows in order.
  for (std::uint32_t i = 0; i < ranks.size(); ++i) ranks[i] = i;
  index.select_batch_in_place(0, ranks);
  ASSERT_EQ(ranks, m.present);
  for (int round = 0; round < 20 && !m.present.empty(); ++round) {
    std::vector<std::uint32_t> batch;
    for (std::uint32_t i = 0; i < m.present.size(); ++i) {
      // Keeps about one value row in seven. Going upwards keeps the batch ascending, and small
      // models also produce empty batches.
      if (rng() % 7 == 0) batch.push_back(i);
    }
    std::vector<RowId> want;
    for (std::uint32_t v : batch) want.push_back(m.present[v]);
    index.select_batch_in_place(0, batch);
    ASSERT_EQ(batch, want);
  }
  // windows
  for (int i = 0; i < 50; ++i) {
    RowId a = static_cast<RowId>(rng() % (m.num_rows + 1));
    RowId b = static_cast<RowId>(rng() % (m.num_rows + 1));
    if (a > b) std::swap(a, b);
    // A half-open row window maps to the ranks of its two ends. A window with a equal to b, or
    // without present rows, gives an empty range.
    ASSERT_EQ(index.doc_range_to_value_rows(a, b), (ValueRowRange{model_rank(a), model_rank(b)}));
  }
  std::vector<RowId> walked;
  opt.for_each_row([&](RowId r) { walked.push_back(r); });
  ASSERT_EQ(walked, m.present);
}

TEST(OptionalIndex, AgainstModel) {
  std::mt19937_64 rng(11);
  std::vector<Model> models;
  // Around the dense threshold, in the first, a middle and a last partial block.
  for (std::uint32_t count : {5118u, 5119u, 5120u, 5121u}) {
    std::vector<RowId> rows;
    // A set drops repeated draws, so the loop runs until the block holds exactly count distinct
    // rows, in ascending order.
    std::set<RowId> chosen;
    while (chosen.size() < count) chosen.insert(kOptionalBlockRows + static_cast<RowId>(rng() % kOptionalBlockRows));
    rows.assign(chosen.begin(), chosen.end());
    // These are the first and last rows of block 0. They come before the middle block, so its
    // ranks start at 2 and a lost block offset would show.
    rows.insert(rows.begin(), {0, 65'535});
    rows.push_back(2 * kOptionalBlockRows + 5);
    models.push_back({2 * kOptionalBlockRows + 100, rows});
  }
  // Blocks 0 and 2 only; the empty block 1 between.
  models.push_back({3 * kOptionalBlockRows, {1, 2, 2 * kOptionalBlockRows, 3 * kOptionalBlockRows - 1}});
  // 65,537 rows with row 0 only: two blocks, row 65,536 absent.
  models.push_back({kOptionalBlockRows + 1, {0}});
  // A fully present block and a dense block ending at the last row.
  {
    std::vector<RowId> rows;
    for (RowId r = 0; r < kOptionalBlockRows; ++r) rows.push_back(r);
    // One row in three over 20,000 gives 6,667 present rows, above the 5,120 needed for a dense
    // block.
    for (RowId r = kOptionalBlockRows; r < kOptionalBlockRows + 20'000; r += 3) rows.push_back(r);
    models.push_back({rows.back() + 1, rows});
  }
  // Sparse blocks whose present rows sit in tight clusters far from an even
  // spread.
  {
    std::vector<RowId> rows;
    // The last cluster runs from 65,000 to 65,998 and so crosses the block boundary. Block 0 gets
    // 500 + 500 + 268 = 1,268 rows, and block 1 gets 232 here plus 1,846 from the loop below, so
    // both stay sparse.
    for (RowId c : {100u, 30'000u, 65'000u}) {
      for (RowId r = c; r < c + 1000; r += 2) rows.push_back(r);
    }
    for (RowId r = kOptionalBlockRows + 60'000; r < kOptionalBlockRows + 65'536; r += 3) rows.push_back(r);
    models.push_back({2 * kOptionalBlockRows, rows});
  }
  // Random densities over several blocks.
  for (double p : {0.001, 0.05, 0.08, 0.5, 0.99}) {
    std::vector<RowId> rows;
    // Four whole blocks and a tail of 1,234 rows. In whole blocks a density of 0.05 means about
    // 3,277 rows, sparse, and 0.08 about 5,243, just over the dense limit. The tail is too short
    // to be dense even at 0.99.
    const std::uint32_t n = 4 * kOptionalBlockRows + 1234;
    std::bernoulli_distribution keep(p);
    for (RowId r = 0; r < n; ++r) {
      if (keep(rng)) rows.push_back(r);
    }
    models.push_back({n, rows});
  }
  for (const Model& m : models) check_optional(m, rng);
}

// Running sums with a leading zero: counts 2, 0, 3 give 0, 2, 2, 5. A row without values repeats
// the start before it.
std::vector<std::uint32_t> starts_from_counts(const std::vector<std::uint32_t>& counts) {
  std::vector<std::uint32_t> starts = {0};
  for (std::uint32_t c : counts) starts.push_back(starts.back() + c);
  return starts;
}

TEST(MultivaluedIndex, AgainstModel) {
  std::mt19937_64 rng(12);
  for (std::size_t num_rows : {0u, 1u, 5u, 511u, 512u, 1500u}) {
    std::vector<std::uint32_t> counts(num_rows);
    // The two draws together leave 7 rows in 16 without values, so runs of equal starts are
    // common.
    for (auto& c : counts) c = static_cast<std::uint32_t>(rng() % 4 == 0 ? 0 : rng() % 4);
    const std::vector<std::uint32_t> starts = starts_from_counts(counts);
    const ColumnIndex index = open(write_multivalued(starts));
    ASSERT_EQ(index.cardinality(), Cardinality::Multivalued);
    ASSERT_EQ(index.as_multivalued()->num_rows(), num_rows);
    for (RowId r = 0; r < num_rows; ++r) {
      // A row without values has equal starts, so its range is empty and has_value must be false.
      ASSERT_EQ(index.value_row_range(r), (ValueRowRange{starts[r], starts[r + 1]}));
      ASSERT_EQ(index.has_value(r), counts[r] > 0);
    }
    EXPECT_TRUE(index.value_row_range(static_cast<RowId>(num_rows)).empty());
    for (int i = 0; i < 100; ++i) {
      // Bounds may go up to two past the row count; the clamped copies below give the expected
      // starts.
      RowId a = static_cast<RowId>(rng() % (num_rows + 3));
      RowId b = static_cast<RowId>(rng() % (num_rows + 3));
      if (a > b) std::swap(a, b);
      const RowId ea = std::min<RowId>(a, static_cast<RowId>(num_rows));
      const RowId eb = std::min<RowId>(b, static_cast<RowId>(num_rows));
      // Exactly the window's rows.
      ASSERT_EQ(index.doc_range_to_value_rows(a, b), (ValueRowRange{starts[ea], starts[eb]})) << a << " " << b;
      // Value rows of the window back to rows: each row with values once.
      const ValueRowRange vr = index.doc_range_to_value_rows(a, b);
      std::vector<std::uint32_t> rows;
      for (std::uint32_t v = vr.start; v < vr.end; ++v) {
        if (rng() % 2) rows.push_back(v);
      }
      std::vector<RowId> want;
      for (std::uint32_t v : rows) {
        // The last start that is not above v belongs to the owner. With starts 0, 2, 2, 5 and v =
        // 2, upper_bound stops at index 3, giving row 2 and skipping the empty row 1.
        const RowId owner = static_cast<RowId>(std::upper_bound(starts.begin(), starts.end(), v) - starts.begin() - 1);
        if (want.empty() || want.back() != owner) want.push_back(owner);
      }
      // The batch lies inside the window beginning at a, as select requires. It may come back
      // shorter, since several value rows can share one row.
      index.select_batch_in_place(a, rows);
      ASSERT_EQ(rows, want);
    }
  }
}

TEST(MultivaluedIndex, ValuesOfOneRowCollapse) {
  // Row 3 owns value rows 5, 6, 7.
  const ColumnIndex index = open(write_multivalued({0, 2, 4, 5, 8, 8}));
  std::vector<std::uint32_t> rows = {5, 6, 7};
  index.select_batch_in_place(0, rows);
  EXPECT_EQ(rows, std::vector<RowId>{3});
  // The window [1, 3) holds rows 1 and 2 only, not row 3.
  EXPECT_EQ(index.doc_range_to_value_rows(1, 3), (ValueRowRange{2, 5}));
  // The end 99 is clamped to the five rows that exist. Row 4 has no values, so the range still
  // ends at 8.
  EXPECT_EQ(index.doc_range_to_value_rows(3, 99), (ValueRowRange{5, 8}));
}

// Row 2 starts at value row 4, but the batch holds value row 1, which belongs to row 0. The first
// value row must not lie before the window start, and breaking that aborts the process instead of
// returning an error.
TEST(MultivaluedIndexDeathTest, SelectBeforeWindow) {
  const ColumnIndex index = open(write_multivalued({0, 2, 4, 5}));
  std::vector<std::uint32_t> rows = {1};
  EXPECT_DEATH(index.select_batch_in_place(2, rows), "start_index_column.get_val\\(docid_start\\) <= ranks\\[0\\]");
}

// The placeholder remembers its row count, yet no row has a value, so select has nothing to map to
// and empties the batch.
TEST(ColumnIndex, EmptyPlaceholder) {
  const ColumnIndex index = ColumnIndex::empty(10);
  EXPECT_EQ(index.empty_num_rows(), 10u);
  EXPECT_FALSE(index.has_value(3));
  EXPECT_TRUE(index.value_row_range(3).empty());
  EXPECT_TRUE(index.doc_range_to_value_rows(0, 10).empty());
  std::vector<std::uint32_t> rows = {1, 2};
  index.select_batch_in_place(0, rows);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace sorbix::columnar
